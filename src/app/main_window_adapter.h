#pragma once

#include <memory>

#include "app/main_window_host.h"
#include "shell/app.h"

namespace kestrin {

// The main window's host over the real shell: its windows, web views, opener, timers and
// background work.
class ShellMainWindowHost : public MainWindowHost {
 public:
  explicit ShellMainWindowHost(shell::App& app);
  ~ShellMainWindowHost() override;

  Result<MainWindow*> build_main_window(const MainWindowConfig& config) override;
  MainWindow* find_main_window() override;
  Result<void> open_with_default_handler(std::string_view url) override;
  void exit_app(int code) override;
  shell::ManagedState& managed_state() override;
  Result<void> run_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  Result<void> run_in_background(std::function<void()> task) override;

 private:
  class Window;
  shell::App& app_;
  std::unique_ptr<Window> main_;
};

}  // namespace kestrin
