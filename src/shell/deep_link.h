#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "shell/app.h"

namespace kestrin::shell {

// Links of the program's own URL schemes: the one this start was given, those handed over
// while the program runs, and the schemes' registration with the system.
class DeepLinks {
 public:
  // Makes the program the system's handler of the schemes.
  using Registrar = std::function<Result<void>(const std::vector<std::string>& schemes)>;
  // The payload of "deep-link://new-url": a JSON array of URL texts.
  using Handler = std::function<void(std::string_view payload)>;

  DeepLinks(std::vector<std::string> schemes, Registrar registrar);

  const std::vector<std::string>& schemes() const { return schemes_; }

  // The links this start holds: none, or the one it was given (handle_cli_arguments).
  Result<std::vector<std::string>> current() const;
  Result<void> register_all();
  // Adds a handler of "deep-link://new-url"; handlers run on the thread that handles the
  // command line (the main thread).
  void on_open_url(Handler handler);

  // The link of an argument list (the program path first): exactly one argument after the
  // path, a URL of one of the schemes. None otherwise.
  std::optional<std::string> link_in(const std::vector<std::string>& args) const;
  // A link found by link_in becomes the current link and goes to the handlers as a one-element
  // list; anything else does nothing.
  void handle_cli_arguments(const std::vector<std::string>& args);

 private:
  std::vector<std::string> schemes_;
  Registrar registrar_;
  mutable Guarded<std::vector<std::string>> current_;
  Guarded<std::vector<std::shared_ptr<Handler>>> handlers_;
};

// The deep-link feature: its schemes from the "deep-link" configuration (desktop.schemes),
// the start's own link made current, and registration as the desktop's scheme handler. Puts
// shell::DeepLinks into the managed state.
std::unique_ptr<Feature> deep_link_feature();

}  // namespace kestrin::shell
