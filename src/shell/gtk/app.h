#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "shell/app.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/process.h"

namespace kestrin::shell::gtk {

class ShellWindow;

// What GLib callbacks need of the application, kept apart so that callbacks still queued when
// the application goes find it marked dead instead of dangling.
struct LoopState : std::enable_shared_from_this<LoopState> {
  GMainLoop* loop = nullptr;
  const std::thread::id main_thread = std::this_thread::get_id();  // made on the main thread
  bool alive = true;                                               // main thread only
  std::atomic<bool> stopped{false};                                // the loop has ended for good
  std::exception_ptr fatal;  // the first failure that escaped program code

  ~LoopState() {
    if (loop) g_main_loop_unref(loop);
  }

  // Runs the task on the main thread while the application lives; from any thread, and safe to
  // call after the application went (what runs on other threads holds this, not the app).
  Result<void> post(std::function<void()> task,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs program code from a GLib callback. A failure must not unwind through the toolkit's
  // frames: it is kept, the loop ends, and run() throws it.
  template <class Body>
  void guarded(Body&& body) noexcept {
    try {
      body();
    } catch (...) {
      if (!fatal) fatal = std::current_exception();
      g_main_loop_quit(loop);
    }
  }
};

class GtkApp final : public App {
 public:
  static Result<std::unique_ptr<GtkApp>> create(AppBuilder::Parts parts,
                                                context::AppContext context);
  ~GtkApp() override;

  const context::AppContext& context() const override { return context_; }
  const std::vector<std::string>& args() const override { return args_; }
  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<void> post(std::function<void()> task,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) override;
  bool is_main_thread() const override { return loop_state_->on_main_thread(); }
  void exit(int code) override;
  void restart() override;
  [[noreturn]] void run_loop() override;

  // Starts the registered features, in order.
  Result<void> start_features();

  LoopState& loop_state() { return *loop_state_; }
  std::shared_ptr<LoopState> shared_loop_state() { return loop_state_; }
  WebKitWebContext* web_context() const { return web_context_.get(); }
  const AssetLoader& asset_loader() const { return asset_loader_; }

  // A window just built: listed under its label, then shown to the features.
  void register_window(std::shared_ptr<ShellWindow> window);
  void window_created(Window& window);
  // Called by a window when the toolkit destroyed it.
  void forget_window(const std::string& label);
  // Called by a web view whose memory level changed: the context follows the lowest level.
  void update_memory_level();

  // The exit code asked for, once exit() was called.
  std::optional<int> exit_requested() const;

 private:
  GtkApp(AppBuilder::Parts parts, context::AppContext context, ProcessControl process);
  Result<void> build_web_context();

  context::AppContext context_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Feature>> features_;
  SetupCallback setup_;
  AssetLoader asset_loader_;
  std::string web_extension_folder_;
  ProcessControl process_;
  std::shared_ptr<LoopState> loop_state_;
  GObjectPtr<WebKitWebContext> web_context_;
  bool memory_low_ = false;
  Guarded<std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>>> windows_;

  struct ExitRequest {
    std::optional<int> code;
    bool restart = false;
  };
  mutable std::mutex exit_mutex_;
  ExitRequest exit_request_;
};

}  // namespace kestrin::shell::gtk
