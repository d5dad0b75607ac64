#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.h"

namespace kestrin::shell::testing {

// The test program's identity: "Kestrin test" 0.0.0, com.kestrin.desktop.test; no grants.
context::AppContext test_context();

// Pages the tests' local asset origin serves (path to MIME type and body).
context::AssetStore::Asset const* test_page(std::string_view path);

// One shell per test, on the real engine; skipped without an X display.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the main loop until done() holds; false when timeout passed first.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void run_for(std::chrono::milliseconds time);

  // Creates the window and runs the loop until its first page finished loading.
  std::shared_ptr<Window> open(WindowOptions options);
  // Runs body, the body of an async JavaScript function, in the window's main frame; its
  // result as text, or "error: " and the exception.
  std::string evaluate(Window& window, const std::string& body, const char* world = nullptr);

  std::unique_ptr<App> app_;
};

}  // namespace kestrin::shell::testing
