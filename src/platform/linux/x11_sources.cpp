// The window walk of the source list over EWMH: the stacking list and each window's
// properties. Every request for every window is sent before the first reply is read, so the
// walk costs a few round trips to the X server, not a dozen per window.
#include "base/utf8.h"
#include "platform/window_list.h"

#include <limits.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kestrin::platform {
namespace {

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
constexpr std::uint32_t kMotifDecorationsFlag = 1u << 1;
constexpr std::uint32_t kIconicState = 3;       // ICCCM WM_STATE
constexpr std::uint32_t kMaxTextItems = 16384;  // 64 KiB of title or class

enum AtomName : std::size_t {
  kClientListStacking,
  kCurrentDesktop,
  kWmDesktop,
  kWmState,
  kStateHidden,
  kStateSticky,
  kStateFullscreen,
  kWindowType,
  kTypeNormal,
  kTypeDialog,
  kNetWmName,
  kUtf8String,
  kWmPid,
  kFrameExtents,
  kMotifHints,
  kIcccmState,
  kAtomCount
};

constexpr std::array<const char*, kAtomCount> kAtomNames = {"_NET_CLIENT_LIST_STACKING",
                                                            "_NET_CURRENT_DESKTOP",
                                                            "_NET_WM_DESKTOP",
                                                            "_NET_WM_STATE",
                                                            "_NET_WM_STATE_HIDDEN",
                                                            "_NET_WM_STATE_STICKY",
                                                            "_NET_WM_STATE_FULLSCREEN",
                                                            "_NET_WM_WINDOW_TYPE",
                                                            "_NET_WM_WINDOW_TYPE_NORMAL",
                                                            "_NET_WM_WINDOW_TYPE_DIALOG",
                                                            "_NET_WM_NAME",
                                                            "UTF8_STRING",
                                                            "_NET_WM_PID",
                                                            "_NET_FRAME_EXTENTS",
                                                            "_MOTIF_WM_HINTS",
                                                            "WM_STATE"};

// The walk's own connection, kept for the process and opened again after a failure.
struct Walker {
  std::mutex mutex;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_NONE;
  std::array<xcb_atom_t, kAtomCount> atoms{};

  bool ensure() {
    if (connection && !xcb_connection_has_error(connection)) return true;
    if (connection) xcb_disconnect(connection);
    int screen_number = 0;
    connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      connection = nullptr;
      return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      xcb_disconnect(connection);
      connection = nullptr;
      return false;
    }
    root = screens.data->root;
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      cookies[i] = xcb_intern_atom(
          connection, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
    }
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookies[i], nullptr);
      atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
      std::free(reply);
    }
    return true;
  }
};

Walker& walker() {
  static auto* instance = new Walker;  // lives to the end of the process
  return *instance;
}

// A property reply taken apart; empty when absent, of another type or format, or an error.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::vector<std::uint32_t> items;  // format 32
  std::string bytes;                 // format 8
};

Property take_property(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  Property property;
  xcb_generic_error_t* error = nullptr;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, &error);
  std::free(error);
  if (!reply) return property;
  property.type = reply->type;
  property.format = reply->format;
  const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
  const int length = xcb_get_property_value_length(reply);  // bytes
  if (reply->type != XCB_ATOM_NONE && length >= 0) {
    if (reply->format == 32) {
      property.items.resize(static_cast<std::size_t>(length) / 4);
      if (!property.items.empty()) {
        std::memcpy(property.items.data(), value, property.items.size() * 4);
      }
    } else if (reply->format == 8) {
      property.bytes.assign(reinterpret_cast<const char*>(value), static_cast<std::size_t>(length));
    }
  }
  std::free(reply);
  return property;
}

bool contains(const std::vector<std::uint32_t>& items, xcb_atom_t atom) {
  return atom != XCB_ATOM_NONE && std::find(items.begin(), items.end(), atom) != items.end();
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

std::string local_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Every request about one window, sent before any reply is read.
struct Requests {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t position;
  xcb_get_property_cookie_t net_state, icccm_state, net_name, name, transient_for, type, desktop,
      wm_class, pid, machine, extents, motif;
};

Requests send_requests(xcb_connection_t* c, xcb_window_t window, xcb_window_t root,
                       const std::array<xcb_atom_t, kAtomCount>& atoms) {
  const auto get = [&](xcb_atom_t property, xcb_atom_t type, std::uint32_t items) {
    return xcb_get_property(c, 0, window, property, type, 0, items);
  };
  Requests r;
  r.attributes = xcb_get_window_attributes(c, window);
  r.geometry = xcb_get_geometry(c, window);
  r.position = xcb_translate_coordinates(c, window, root, 0, 0);
  r.net_state = get(atoms[kWmState], XCB_ATOM_ATOM, 64);
  r.icccm_state = get(atoms[kIcccmState], atoms[kIcccmState], 2);
  r.net_name = get(atoms[kNetWmName], atoms[kUtf8String], kMaxTextItems);
  r.name = get(XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kMaxTextItems);
  r.transient_for = get(XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
  r.type = get(atoms[kWindowType], XCB_ATOM_ATOM, 32);
  r.desktop = get(atoms[kWmDesktop], XCB_ATOM_CARDINAL, 1);
  r.wm_class = get(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kMaxTextItems);
  r.pid = get(atoms[kWmPid], XCB_ATOM_CARDINAL, 1);
  r.machine = get(XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 256);
  r.extents = get(atoms[kFrameExtents], XCB_ATOM_CARDINAL, 4);
  r.motif = get(atoms[kMotifHints], atoms[kMotifHints], 5);
  return r;
}

// Reads the replies in the order the requests went out; a window that is gone fails its
// attributes and is left out.
std::optional<TopLevelWindow> take_replies(xcb_connection_t* c, xcb_window_t window,
                                           const Requests& r,
                                           const std::array<xcb_atom_t, kAtomCount>& atoms,
                                           const Property& current_desktop,
                                           const std::string& host) {
  xcb_generic_error_t* error = nullptr;
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(c, r.attributes, &error);
  std::free(error);
  error = nullptr;
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, r.geometry, &error);
  std::free(error);
  error = nullptr;
  xcb_translate_coordinates_reply_t* position =
      xcb_translate_coordinates_reply(c, r.position, &error);
  std::free(error);
  const Property net_state = take_property(c, r.net_state);
  const Property icccm_state = take_property(c, r.icccm_state);
  const Property net_name = take_property(c, r.net_name);
  const Property name = take_property(c, r.name);
  const Property transient_for = take_property(c, r.transient_for);
  const Property type = take_property(c, r.type);
  const Property desktop = take_property(c, r.desktop);
  const Property wm_class = take_property(c, r.wm_class);
  const Property pid = take_property(c, r.pid);
  const Property machine = take_property(c, r.machine);
  const Property extents = take_property(c, r.extents);
  const Property motif = take_property(c, r.motif);

  std::optional<TopLevelWindow> result;
  if (attributes) {
    TopLevelWindow facts;
    facts.handle = static_cast<std::int64_t>(window);
    facts.minimized = contains(net_state.items, atoms[kStateHidden]) ||
                      (!icccm_state.items.empty() && icccm_state.items[0] == kIconicState);
    // Window managers unmap minimised windows; they still count as shown, as in a taskbar.
    facts.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE || facts.minimized;

    // _NET_WM_NAME, else WM_NAME (Latin-1 as ICCCM says, or UTF-8 where a client stored that).
    if (net_name.format == 8 && net_name.type == atoms[kUtf8String]) {
      facts.title = utf8_lossy(net_name.bytes);
    } else if (name.format == 8 && name.type == XCB_ATOM_STRING) {
      facts.title = latin1_to_utf8(name.bytes);
    } else if (name.format == 8 && name.type == atoms[kUtf8String]) {
      facts.title = utf8_lossy(name.bytes);
    }

    facts.has_owner = !transient_for.items.empty() && transient_for.items[0] != XCB_NONE;
    // The first type named decides; without one, EWMH's default: normal, or dialog for a
    // transient window.
    if (type.items.empty()) {
      facts.app_window = !facts.has_owner;
    } else {
      const xcb_atom_t first = type.items.front();
      facts.app_window = first == atoms[kTypeNormal];
      facts.tool_window = first != atoms[kTypeNormal] && first != atoms[kTypeDialog];
    }

    const bool sticky = contains(net_state.items, atoms[kStateSticky]);
    facts.cloaked = !sticky && !current_desktop.items.empty() && !desktop.items.empty() &&
                    desktop.items[0] != kAllDesktops &&
                    desktop.items[0] != current_desktop.items[0];

    // WM_CLASS: the instance, a NUL, the class, a NUL.
    if (wm_class.format == 8) {
      const std::string& text = wm_class.bytes;
      const std::size_t split = text.find('\0');
      facts.class_instance = utf8_lossy(text.substr(0, split));
      if (split != std::string::npos) {
        const std::string rest = text.substr(split + 1);
        facts.class_name = utf8_lossy(rest.substr(0, rest.find('\0')));
      }
    }

    // A remote client's pid names some other process here.
    if (!pid.items.empty() && pid.items[0] != 0) {
      const std::string client =
          machine.format == 8 ? machine.bytes.substr(0, machine.bytes.find('\0')) : std::string();
      if (host.empty() || client.empty() || client == host || client == "localhost") {
        facts.pid = pid.items[0];
      }
    }

    if (geometry && position) {
      Rect rect{position->dst_x, position->dst_y, position->dst_x + geometry->width,
                position->dst_y + geometry->height};
      // left, right, top, bottom decoration widths, as the window manager gives them.
      if (extents.items.size() == 4) {
        rect.left -= static_cast<std::int32_t>(extents.items[0]);
        rect.right += static_cast<std::int32_t>(extents.items[1]);
        rect.top -= static_cast<std::int32_t>(extents.items[2]);
        rect.bottom += static_cast<std::int32_t>(extents.items[3]);
      }
      facts.rect = rect;
    }

    const bool undecorated =
        motif.items.size() >= 3 && (motif.items[0] & kMotifDecorationsFlag) && motif.items[2] == 0;
    facts.full_caption = !undecorated && !contains(net_state.items, atoms[kStateFullscreen]);
    result = std::move(facts);
  }
  std::free(attributes);
  std::free(geometry);
  std::free(position);
  return result;
}

// Top of the stack first: the window manager's stacking list, else the root's children.
std::vector<xcb_window_t> stacked_windows(xcb_connection_t* c, xcb_window_t root,
                                          const Property& stacking) {
  std::vector<xcb_window_t> windows;
  if (stacking.type == XCB_ATOM_WINDOW && stacking.format == 32) {
    windows.assign(stacking.items.begin(), stacking.items.end());
  } else {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      windows.assign(children, children + xcb_query_tree_children_length(tree));
      std::free(tree);
    }
  }
  std::reverse(windows.begin(), windows.end());  // both lists run bottom to top
  return windows;
}

}  // namespace

std::vector<TopLevelWindow> list_top_level_windows() {
  std::vector<TopLevelWindow> windows;
  const std::string host = local_host_name();
  Walker& w = walker();
  std::lock_guard lock(w.mutex);
  if (!w.ensure()) return windows;
  xcb_connection_t* c = w.connection;
  const auto stacking_cookie =
      xcb_get_property(c, 0, w.root, w.atoms[kClientListStacking], XCB_ATOM_WINDOW, 0, 1 << 16);
  const auto desktop_cookie =
      xcb_get_property(c, 0, w.root, w.atoms[kCurrentDesktop], XCB_ATOM_CARDINAL, 0, 1);
  const Property stacking = take_property(c, stacking_cookie);
  const Property current_desktop = take_property(c, desktop_cookie);
  const std::vector<xcb_window_t> stacked = stacked_windows(c, w.root, stacking);

  std::vector<Requests> requests;
  requests.reserve(stacked.size());
  for (const xcb_window_t window : stacked)
    requests.push_back(send_requests(c, window, w.root, w.atoms));
  xcb_flush(c);
  for (std::size_t i = 0; i < stacked.size(); ++i) {
    if (auto facts = take_replies(c, stacked[i], requests[i], w.atoms, current_desktop, host)) {
      windows.push_back(std::move(*facts));
    }
  }
  return windows;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string path(PATH_MAX, '\0');
  const ssize_t length = readlink(link.c_str(), path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(length));
  return path;
}

}  // namespace kestrin::platform
