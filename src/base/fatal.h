#pragma once

#include <stdexcept>
#include <string>

namespace kestrin {

// An internal failure the program does not handle. Throwing it unwinds the thread it happens
// on; the thread's entry (run_thread_body, or main) writes the message to standard error.
// Locks held while it unwinds become unusable (see Guarded).
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fatal(const std::string& message);

// Runs a thread's body; a fatal error ends the thread after its message is written to
// standard error. Returns false when the body ended that way.
template <class Body>
bool run_thread_body(Body&& body) noexcept;

void report_fatal(const char* message) noexcept;

template <class Body>
bool run_thread_body(Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const FatalError& e) {
    report_fatal(e.what());
  } catch (const std::exception& e) {
    report_fatal(e.what());
  } catch (...) {
    report_fatal("unknown failure");
  }
  return false;
}

// The exit code of the process when the main thread stops with a fatal error.
inline constexpr int kFatalExitCode = 101;

}  // namespace kestrin
