// Program icons: a window's _NET_WM_ICON images, else the icon its desktop entry names, found
// by window class or executable through GIO and drawn from the icon theme with gdk-pixbuf.
#include "platform/window_list.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <limits.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.h"

namespace kestrin::platform {
namespace {

// Icons beyond this are not read (1024 x 1024 and the smaller sizes fit).
constexpr long kMaxIconItems = 1 << 21;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
  void operator()(void* data) const { g_free(data); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

GPtr<GDesktopAppInfo> entry_by_id(const std::string& id) {
  return GPtr<GDesktopAppInfo>(g_desktop_app_info_new(id.c_str()));
}

// The desktop entry: named after the class or instance, else the one whose StartupWMClass is
// the class, else the one whose program is the executable.
GPtr<GDesktopAppInfo> find_entry(std::string_view window_class, std::string_view instance,
                                 std::string_view executable_path) {
  for (const std::string_view name : {window_class, instance}) {
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    for (const std::string& id : {std::string(name), lower_ascii(name)}) {
      if (auto entry = entry_by_id(id + ".desktop")) return entry;
    }
  }
  const std::string executable =
      executable_path.empty() ? std::string() : real_path(std::string(executable_path));
  GList* all = g_app_info_get_all();
  GPtr<GDesktopAppInfo> by_class;
  GPtr<GDesktopAppInfo> by_program;
  for (GList* item = all; item; item = item->next) {
    if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
    auto* info = G_DESKTOP_APP_INFO(item->data);
    const char* wm_class = g_desktop_app_info_get_startup_wm_class(info);
    if (!by_class && wm_class && !window_class.empty() && window_class == wm_class) {
      by_class.reset(G_DESKTOP_APP_INFO(g_object_ref(info)));
    }
    if (by_program || executable.empty()) continue;
    const char* program = g_app_info_get_executable(G_APP_INFO(info));
    if (!program || !*program) continue;
    GText found(g_find_program_in_path(program));
    if (found && real_path(found.get()) == executable) {
      by_program.reset(G_DESKTOP_APP_INFO(g_object_ref(info)));
    }
  }
  g_list_free_full(all, g_object_unref);
  return by_class ? std::move(by_class) : std::move(by_program);
}

// The icon theme's search path: user folders first, as the icon theme rules order them.
std::vector<std::string> icon_folders() {
  std::vector<std::string> folders;
  folders.push_back(std::string(g_get_user_data_dir()) + "/icons");
  folders.push_back(std::string(g_get_home_dir()) + "/.icons");
  for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    folders.push_back(std::string(*dir) + "/icons");
  }
  return folders;
}

// An icon name looked up in the hicolor theme, where programs install their icons, the size
// asked for first, then larger sizes, the scalable one and smaller sizes; then the old pixmaps
// folder.
std::optional<std::string> theme_icon_file(const std::string& name, std::uint32_t size) {
  const std::string wanted = std::to_string(size) + "x" + std::to_string(size);
  const std::array<const char*, 12> sizes = {"48x48",   "64x64",   "96x96",    "128x128",
                                             "256x256", "512x512", "scalable", "24x24",
                                             "22x22",   "16x16",   "symbolic", "36x36"};
  const std::array<const char*, 3> extensions = {".png", ".svg", ".xpm"};
  std::vector<std::string> size_folders = {wanted};
  for (const char* s : sizes) {
    if (wanted != s) size_folders.emplace_back(s);
  }
  const std::vector<std::string> folders = icon_folders();
  for (const std::string& size_folder : size_folders) {
    for (const std::string& folder : folders) {
      for (const char* extension : extensions) {
        std::string file = folder + "/hicolor/" + size_folder + "/apps/" + name + extension;
        if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) return file;
      }
    }
  }
  for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    for (const char* extension : extensions) {
      std::string file = std::string(*dir) + "/pixmaps/" + name + extension;
      if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) return file;
    }
  }
  return std::nullopt;
}

// The picture file drawn at size x size (aspect kept, centred), as B, G, R, A.
std::optional<BgraImage> draw_icon_file(const std::string& file, std::uint32_t size) {
  GError* error = nullptr;
  GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_file_at_scale(file.c_str(), static_cast<int>(size),
                                                           static_cast<int>(size), TRUE, &error));
  if (error) g_error_free(error);
  if (!pixbuf) return std::nullopt;
  const int width = gdk_pixbuf_get_width(pixbuf.get());
  const int height = gdk_pixbuf_get_height(pixbuf.get());
  const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf.get());
  if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || channels < 3 || width <= 0 ||
      height <= 0 || width > static_cast<int>(size) || height > static_cast<int>(size)) {
    return std::nullopt;
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  BgraImage image;
  image.width = image.height = size;
  image.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
  const int left = (static_cast<int>(size) - width) / 2;
  const int top = (static_cast<int>(size) - height) / 2;
  for (int y = 0; y < height; ++y) {
    const guchar* in = pixels + static_cast<std::size_t>(y) * stride;
    std::uint8_t* out = image.pixels.data() + (static_cast<std::size_t>(top + y) * size + left) * 4;
    for (int x = 0; x < width; ++x, in += channels, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = alpha ? in[3] : 255;
    }
  }
  return image;
}

}  // namespace

std::vector<BgraImage> window_icons(std::int64_t window) {
  std::vector<BgraImage> images;
  if (window <= 0 || window > 0x1FFFFFFF) return images;
  x11::with_query_connection([&](x11::Connection& connection) {
    Display* display = connection.get();
    const Atom property = XInternAtom(display, "_NET_WM_ICON", True);
    if (property == None) return;
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, static_cast<Window>(window), property, 0, kMaxIconItems, False,
                           XA_CARDINAL, &actual_type, &format, &count, &remaining,
                           &data) == Success &&
        data && format == 32) {
      // Width, height, then width x height ARGB values, one image after the other.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      std::size_t at = 0;
      while (at + 2 <= count) {
        const unsigned long width = items[at];
        const unsigned long height = items[at + 1];
        at += 2;
        if (width == 0 || height == 0 || width > 4096 || height > 4096 ||
            width * height > count - at) {
          break;
        }
        BgraImage image;
        image.width = static_cast<std::uint32_t>(width);
        image.height = static_cast<std::uint32_t>(height);
        image.pixels.resize(width * height * 4);
        for (std::size_t i = 0; i < width * height; ++i) {
          const unsigned long argb = items[at + i];
          image.pixels[i * 4 + 0] = static_cast<std::uint8_t>(argb & 0xFF);
          image.pixels[i * 4 + 1] = static_cast<std::uint8_t>((argb >> 8) & 0xFF);
          image.pixels[i * 4 + 2] = static_cast<std::uint8_t>((argb >> 16) & 0xFF);
          image.pixels[i * 4 + 3] = static_cast<std::uint8_t>((argb >> 24) & 0xFF);
        }
        at += width * height;
        images.push_back(std::move(image));
      }
    }
    if (data) XFree(data);
  });
  return images;
}

std::optional<BgraImage> program_icon(std::string_view window_class, std::string_view instance,
                                      std::string_view executable_path, std::uint32_t size) {
  if (size == 0) return std::nullopt;
  GPtr<GDesktopAppInfo> entry = find_entry(window_class, instance, executable_path);
  if (!entry) return std::nullopt;
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(entry.get()));  // owned by the entry
  if (!icon) return std::nullopt;
  if (G_IS_FILE_ICON(icon)) {
    GText path(g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon))));
    if (!path) return std::nullopt;
    return draw_icon_file(path.get(), size);
  }
  if (G_IS_THEMED_ICON(icon)) {
    for (const char* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name;
         ++name) {
      if (std::strchr(*name, '/')) {
        if (*name[0] == '/') {
          if (auto image = draw_icon_file(*name, size)) return image;
        }
        continue;
      }
      if (auto file = theme_icon_file(*name, size)) {
        if (auto image = draw_icon_file(*file, size)) return image;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kestrin::platform
