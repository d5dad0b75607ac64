#include "shell/command_args.h"

namespace kestrin::shell {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(message);
  return text;
}

}  // namespace kestrin::shell
