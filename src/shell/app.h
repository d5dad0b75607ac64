#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "shell/main_thread.h"
#include "shell/managed_state.h"
#include "shell/webview.h"
#include "shell/window.h"

namespace kestrin::shell {

class App;

namespace detail {
template <class T>
struct MainResult {
  using type = Result<T>;
};
template <class T>
struct MainResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// A facility of the shell that the program registers with the builder (single instance,
// window state, notifications, ...). Features start in the order they were registered.
class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string_view name() const = 0;
  // While the shell is built, on the main thread, before any window exists; an error makes
  // the build fail.
  virtual Result<void> start(App& app) = 0;
  // After a window and its web view were built, before the window is first shown.
  virtual void window_created(App& /*app*/, Window& /*window*/) {}
  // On the main thread once the main loop has ended, before the process exits or restarts.
  virtual void exiting(App& /*app*/) {}
};

// Serves the local asset origin; by default the context's asset store.
using AssetLoader = std::function<Result<context::AssetStore::Asset>(std::string_view path)>;

using SetupCallback = std::function<Result<void>(App& app)>;

// The web-view application shell: labelled windows with web views, the local asset origin,
// managed state, and the main loop that runs them all on the main thread (the thread that
// built the shell). Every call may be made from any thread; away from the main thread it is
// carried out there and waited for.
class App {
 public:
  virtual ~App() = default;

  virtual const context::AppContext& context() const = 0;
  // The process's command-line arguments, the program path first.
  virtual const std::vector<std::string>& args() const = 0;
  ManagedState& managed() { return managed_; }

  // Builds a labelled window with its web view; an error when the label is taken.
  virtual Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;
  // The window with that label, or none.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  virtual Result<std::vector<Monitor>> monitors() = 0;
  // None when the display names no primary monitor.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  // Queues task for the main thread, to run after delay. An error once the main loop has
  // ended.
  virtual Result<void> post(std::function<void()> task,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;

  // Runs work on the main thread and returns its result (a work that returns a Result gives
  // that Result); on the main thread it runs at once. Never call it while holding a lock of
  // the program: the main thread may be waiting for that lock.
  template <class Work>
  auto run_on_main(Work&& work) -> typename detail::MainResult<std::invoke_result_t<Work&>>::type;

  virtual bool is_main_thread() const = 0;

  // Ends the main loop; the process then exits with code (run() does not return).
  virtual void exit(int code) = 0;
  // Ends the main loop, then starts the program again with its original arguments.
  virtual void restart() = 0;

  // Runs the main loop: first the setup callback (its error is fatal), then every window,
  // web view and posted task, until exit() or restart(). A fatal error in any of them is
  // thrown from here.
  [[noreturn]] void run() {
    run_loop();
    std::abort();  // run_loop ends the process or throws
  }

 protected:
  explicit App(MainThreadCalls::Poster poster) : calls_(std::move(poster)) {}
  [[noreturn]] virtual void run_loop() = 0;
  MainThreadCalls& calls() { return calls_; }

 private:
  ManagedState managed_;
  MainThreadCalls calls_;
};

class AppBuilder {
 public:
  // The arguments as main() got them.
  AppBuilder& args(int argc, char** argv);
  AppBuilder& feature(std::unique_ptr<Feature> feature);
  AppBuilder& setup(SetupCallback setup);
  // Serves the local asset origin from loader instead of the context's asset store.
  AppBuilder& asset_loader(AssetLoader loader);
  // Looks for the shell's web-process extension in folder instead of beside the program: for
  // shells built by tests, which are not the program.
  AppBuilder& web_extension_folder(std::string folder);

  // Builds the shell on the calling thread, which becomes its main thread; the builder is
  // left empty.
  Result<std::unique_ptr<App>> build(context::AppContext context);

  struct Parts {
    std::vector<std::string> args;
    std::vector<std::unique_ptr<Feature>> features;
    SetupCallback setup;
    AssetLoader asset_loader;
    std::string web_extension_folder;  // empty: beside the program
  };

 private:
  Parts parts_;
};

// The platform's shell (src/shell/gtk).
Result<std::unique_ptr<App>> build_platform_app(AppBuilder::Parts parts,
                                                context::AppContext context);

template <class Work>
auto App::run_on_main(Work&& work) ->
    typename detail::MainResult<std::invoke_result_t<Work&>>::type {
  using Value = std::invoke_result_t<Work&>;
  using Answer = typename detail::MainResult<Value>::type;
  if (is_main_thread()) {
    if constexpr (std::is_void_v<Value>) {
      work();
      return {};
    } else {
      return Answer(work());
    }
  }
  if constexpr (std::is_void_v<Value>) {
    return calls_.call([&] { work(); });
  } else {
    std::optional<Value> value;
    auto called = calls_.call([&] { value.emplace(work()); });
    if (!called) return std::move(called).take_error();
    return Answer(std::move(*value));
  }
}

}  // namespace kestrin::shell
