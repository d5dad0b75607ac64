#include "shell/gtk/app.h"

#include <gmodule.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "platform/process.h"
#include "platform/web_process_folders.h"
#include "shell/gtk/local_scheme.h"
#include "shell/gtk/media_delegation.h"
#include "shell/gtk/monitors.h"
#include "shell/gtk/native.h"
#include "shell/gtk/web_extension/initialization_data.h"
#include "shell/gtk/window.h"
#include "shell/ipc.h"
#include "shell/page_scripts.h"

namespace kestrin::shell::gtk {
namespace {

struct PostedTask {
  std::shared_ptr<LoopState> loop;
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  if (posted->loop->alive && !posted->loop->stopped) {
    posted->loop->guarded(posted->task);
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }

// The engine's data (cookies, local storage) and its caches live in the user's data folder under
// the program's identifier. The caches stay out of the user's cache folder: the engine's sandbox
// hands that whole folder to the web processes, writable, and a web process that wrote the disk
// cache would plant responses for the trusted site.
Result<GObjectPtr<WebKitWebsiteDataManager>> data_manager(const std::string& identifier) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string::npos) {
    return make_error("web data: the identifier `" + identifier + "` is not a folder name");
  }
  const auto data = std::filesystem::path(g_get_user_data_dir()) / identifier;
  const auto cache = data / "cache";
  // The user's sign-in lives here: readable by the user alone.
  for (const auto& folder : {data, cache}) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
      return make_error(errno_text("web data: create " + folder.string(), errno));
    }
  }
  // The engine hands <data>/mediakeys/v1 to its web processes, writable, and at start reads or
  // writes the salt file there, following a link. So each start begins with no salt: what a web
  // process left in its place is removed, never followed, before the engine looks. (Media-keys
  // storage, which the program does not use, starts anew with it.)
  std::error_code ignored;
  std::filesystem::remove_all(data / "mediakeys" / "v1" / "salt", ignored);
  auto* manager = static_cast<WebKitWebsiteDataManager*>(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                   "base-cache-directory", cache.c_str(), nullptr));
  // Without a file the engine keeps cookies in memory only, and every start signs out.
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), (data / "cookies.sqlite").c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return GObjectPtr<WebKitWebsiteDataManager>(manager);
}

// Whether path is folder or lies below it; both in the same form (absolute, normal).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto part = path.begin();
  for (const auto& name : folder) {
    if (name.empty()) continue;  // the trailing separator of "a/b/"
    if (part == path.end() || *part != name) return false;
    ++part;
  }
  return true;
}

// The folder of the web-process extension: the one the shell was given, else beside the program
// (the build tree) or lib/kestrin/web-extensions beside its bin/ (installed). It must not be one
// the web processes can write, where a page that broke out of its renderer could leave a module
// for the next web process and this one to load.
Result<std::filesystem::path> find_web_extension(const std::string& chosen,
                                                 WebKitWebsiteDataManager* manager) {
  std::vector<std::filesystem::path> candidates;
  if (!chosen.empty()) {
    candidates.emplace_back(chosen);
  } else {
    auto program = platform::executable_path();
    if (!program) return std::move(program).take_error();
    const auto folder = program->parent_path();
    candidates = {folder / "web-extensions", folder / ".." / "lib" / "kestrin" / "web-extensions"};
  }
  std::error_code error;
  std::string looked;
  for (const auto& candidate : candidates) {
    const auto folder = std::filesystem::canonical(candidate, error);
    if (!error && std::filesystem::is_regular_file(folder / KESTRIN_WEB_EXTENSION_MODULE, error)) {
      const char* writable[] = {g_get_user_cache_dir(),
                                webkit_website_data_manager_get_base_data_directory(manager),
                                webkit_website_data_manager_get_base_cache_directory(manager)};
      for (const char* root : writable) {
        const auto root_folder = std::filesystem::weakly_canonical(root ? root : "", error);
        if (!root_folder.empty() && is_within(folder, root_folder)) {
          return make_error(folder.string() + " is in " + root +
                            ", which the web processes can write");
        }
      }
      return folder;
    }
    looked += (looked.empty() ? "" : ", ") + candidate.lexically_normal().string();
  }
  return make_error(std::string("no ") + KESTRIN_WEB_EXTENSION_MODULE + " in " + looked);
}

// Opens the module as the web processes will, without running any of it.
Result<void> check_loads(const std::filesystem::path& module_path) {
  GModule* module = g_module_open(
      module_path.c_str(), static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (!module) return make_error(std::string("cannot load it: ") + g_module_error());
  gpointer entry = nullptr;
  const bool found =
      g_module_symbol(module, "webkit_web_extension_initialize_with_user_data", &entry);
  g_module_close(module);
  if (!found) return make_error(module_path.string() + " is no web extension of the program");
  return {};
}

// Has the web processes load the extension with the fence scripts; without it, only the
// document-start fences guard the pages, and the program says so.
void set_up_web_extension(WebKitWebContext* context, const std::string& chosen) {
  auto folder = find_web_extension(chosen, webkit_web_context_get_website_data_manager(context));
  auto loads = folder ? check_loads(*folder / KESTRIN_WEB_EXTENSION_MODULE) : Result<void>{};
  if (!folder || !loads) {
    log_line("web extension", (folder ? loads.error() : folder.error()) +
                                  "; frames get the fences at document start only");
    return;
  }
  webkit_web_context_add_path_to_sandbox(context, folder->c_str(), TRUE);
  webkit_web_context_set_web_extensions_directory(context, folder->c_str());
  GVariantBuilder scripts;
  g_variant_builder_init(&scripts, G_VARIANT_TYPE_VARDICT);
  // Origins are read in the page IPC's world: the program's documents have its global object
  // anyway, so the reading makes none of its own.
  const std::string private_world(kIpcWorldName);
  const std::string domain_lock(page_scripts::domain_lock());
  const std::pair<const char*, const std::string&> texts[] = {
      {web_extension::kPrivateWorldKey, private_world},
      {web_extension::kDomainLockKey, domain_lock},
      {web_extension::kForeignFrameTestKey, foreign_frame_test_script()},
      {web_extension::kMediaFenceKey, media_fence_script()},
  };
  for (const auto& [key, text] : texts) {
    g_variant_builder_add(&scripts, "{sv}", key, g_variant_new_string(text.c_str()));
  }
  if (const auto shader_cache = platform::web_process_shader_cache()) {
    g_variant_builder_add(&scripts, "{sv}", web_extension::kShaderCacheKey,
                          g_variant_new_string(shader_cache->c_str()));
  }
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_builder_end(&scripts));
}

void set_default_icon(const std::optional<RgbaImage>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != std::size_t{icon->width} * icon->height * 4) {
    return;
  }
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(
      GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width), static_cast<int>(icon->height)));
  if (!pixbuf) return;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  for (std::uint32_t row = 0; row < icon->height; ++row) {
    std::copy_n(icon->rgba.data() + std::size_t{row} * icon->width * 4, icon->width * 4,
                pixels + static_cast<std::size_t>(row) * stride);
  }
  gtk_window_set_default_icon(pixbuf.get());
}

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) return "kestrin";
  return std::filesystem::path(args.front()).filename().string();
}

Result<ProcessControl> process_control(const std::vector<std::string>& args) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return ProcessControl::for_this_process(static_cast<int>(copies.size()), argv.data());
}

}  // namespace

Result<std::unique_ptr<GtkApp>> GtkApp::create(AppBuilder::Parts parts,
                                               context::AppContext context) {
  // The rest of the platform layer speaks X11 (window ids, input, capture): on a Wayland
  // desktop the shell runs through its X server too.
  gdk_set_allowed_backends("x11");
  if (!g_get_prgname()) g_set_prgname(program_name(parts.args).c_str());
  static bool named = false;  // GLib takes the name once per process
  if (!named) g_set_application_name(context.config.product_name.c_str());
  named = true;
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return make_error(std::string("gtk: cannot open the X display (DISPLAY=") +
                      (display ? display : "") + ")");
  }
  auto process = process_control(parts.args);
  if (!process) return std::move(process).take_error();

  std::unique_ptr<GtkApp> app(
      new GtkApp(std::move(parts), std::move(context), std::move(*process)));
  if (auto built = app->build_web_context(); !built) return std::move(built).take_error();
  set_default_icon(app->context_.default_window_icon);
  return app;
}

GtkApp::GtkApp(AppBuilder::Parts parts, context::AppContext context, ProcessControl process)
    : App([this](std::function<void()> task) { return post(std::move(task), {}).ok(); }),
      context_(std::move(context)),
      args_(std::move(parts.args)),
      features_(std::move(parts.features)),
      setup_(std::move(parts.setup)),
      asset_loader_(std::move(parts.asset_loader)),
      web_extension_folder_(std::move(parts.web_extension_folder)),
      process_(std::move(process)),
      loop_state_(std::make_shared<LoopState>()) {
  loop_state_->loop = g_main_loop_new(nullptr, FALSE);
  if (!asset_loader_) {
    asset_loader_ = [this](std::string_view path) { return context_.assets.load(path); };
  }
}

Result<void> GtkApp::build_web_context() {
  auto manager = data_manager(context_.config.identifier);
  if (!manager) return std::move(manager).take_error();
  web_context_.reset(webkit_web_context_new_with_website_data_manager(manager->get()));
  // The web processes render the remote site and every frame it embeds: under bubblewrap they
  // see little of the user's files and session. Only before the context's first web process.
  webkit_web_context_set_sandbox_enabled(web_context_.get(), TRUE);
  set_up_web_extension(web_context_.get(), web_extension_folder_);
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_WEB_BROWSER);
  register_local_scheme(web_context_.get(), &asset_loader_);
  return {};
}

GtkApp::~GtkApp() {
  loop_state_->alive = false;
  loop_state_->stopped = true;
  calls().stop();
  std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows;
  windows.swap(*windows_.lock());
  for (auto& [label, window] : windows) window->discard();
  // Let the engine hear of the destroyed views before its context goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

Result<void> GtkApp::start_features() {
  for (auto& feature : features_) {
    if (auto started = feature->start(*this); !started) {
      return make_error(std::string(feature->name()) + ": " + started.error());
    }
  }
  return {};
}

Result<std::shared_ptr<Window>> GtkApp::create_window(WindowOptions options) {
  return run_on_main([&]() -> Result<std::shared_ptr<Window>> {
    if (loop_state_->stopped) return make_error("window: the application is exiting");
    if (windows_.lock()->contains(options.label)) {
      return make_error("a window labelled `" + options.label + "` already exists");
    }
    auto window = ShellWindow::create(*this, std::move(options));
    if (!window) return std::move(window).take_error();
    return std::shared_ptr<Window>(std::move(*window));
  });
}

void GtkApp::register_window(std::shared_ptr<ShellWindow> window) {
  auto map = windows_.lock();
  map->emplace(window->label(), std::move(window));
}

void GtkApp::window_created(Window& window) {
  for (auto& feature : features_) feature->window_created(*this, window);
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) {
  auto map = windows_.lock();
  auto it = map->find(label);
  return it == map->end() ? nullptr : it->second;
}

void GtkApp::forget_window(const std::string& label) {
  std::shared_ptr<ShellWindow> gone;  // released after the lock
  auto map = windows_.lock();
  if (auto it = map->find(label); it != map->end()) {
    gone = std::move(it->second);
    map->erase(it);
  }
}

void GtkApp::update_memory_level() {
  bool low = false;
  {
    auto map = windows_.lock();
    for (auto& [label, window] : *map) {
      auto& view = static_cast<ShellWebView&>(window->webview());
      low = low || view.memory_level() == MemoryLevel::kLow;
    }
  }
  if (low == memory_low_) return;
  memory_low_ = low;
  // The document-viewer model keeps the smallest memory cache and no back/forward cache.
  webkit_web_context_set_cache_model(web_context_.get(), low ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                                             : WEBKIT_CACHE_MODEL_WEB_BROWSER);
  if (low) {
    webkit_website_data_manager_clear(
        webkit_web_context_get_website_data_manager(web_context_.get()),
        WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
  }
}

Result<std::vector<Monitor>> GtkApp::monitors() {
  return run_on_main([] { return list_monitors(); });
}

Result<std::optional<Monitor>> GtkApp::primary_monitor() {
  return run_on_main([] { return find_primary_monitor(); });
}

Result<void> GtkApp::post(std::function<void()> task, std::chrono::milliseconds delay) {
  return loop_state_->post(std::move(task), delay);
}

Result<void> LoopState::post(std::function<void()> task, std::chrono::milliseconds delay) {
  if (stopped) return make_error("post: the application is exiting");
  auto* posted = new PostedTask{shared_from_this(), std::move(task)};
  if (delay.count() <= 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
  } else {
    const auto milliseconds =
        static_cast<guint>(std::min<std::chrono::milliseconds::rep>(delay.count(), G_MAXUINT));
    g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, run_posted, posted, free_posted);
  }
  return {};
}

void GtkApp::exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_request_.code) exit_request_.code = code;
  }
  g_main_loop_quit(loop_state_->loop);
}

void GtkApp::restart() {
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_request_.code) {
      exit_request_.code = 0;
      exit_request_.restart = true;
    }
  }
  g_main_loop_quit(loop_state_->loop);
}

std::optional<int> GtkApp::exit_requested() const {
  std::lock_guard lock(exit_mutex_);
  return exit_request_.code;
}

void GtkApp::run_loop() {
  if (!is_main_thread()) fatal("the shell's main loop must run on the thread that built it");
  post([this] {
    if (!setup_) return;
    auto ready = setup_(*this);
    if (!ready) {
      fatal("Failed to setup app: error encountered during setup hook: " + ready.error());
    }
  }).ok();
  if (!exit_requested()) g_main_loop_run(loop_state_->loop);

  loop_state_->stopped = true;
  calls().stop();
  if (loop_state_->fatal) std::rethrow_exception(loop_state_->fatal);

  for (auto& feature : features_) feature->exiting(*this);
  ExitRequest request;
  {
    std::lock_guard lock(exit_mutex_);
    request = exit_request_;
  }
  if (request.restart) process_.restart();
  process_.exit(request.code.value_or(0));
}

WebKitWebContext* native_web_context(App& app) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  return gtk_app ? gtk_app->web_context() : nullptr;
}

}  // namespace kestrin::shell::gtk

namespace kestrin::shell {

Result<std::unique_ptr<App>> build_platform_app(AppBuilder::Parts parts,
                                                context::AppContext context) {
  auto app = gtk::GtkApp::create(std::move(parts), std::move(context));
  if (!app) return std::move(app).take_error();
  if (auto started = (*app)->start_features(); !started) return std::move(started).take_error();
  return std::unique_ptr<App>(std::move(*app));
}

}  // namespace kestrin::shell
