#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kestrin::shell {

// The shell's text for a command argument that is missing or malformed.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);

// Reads the argument `key` of a command call's argument object with reader (a function of
// json::Value returning Result<T>); every failure is the invalid-arguments text.
template <class Reader>
auto read_arg(json::Value args, std::string_view key, std::string_view command, Reader reader)
    -> decltype(reader(args)) {
  if (args.kind() != json::Kind::Object) {
    return make_error(invalid_args_text(key, command, "the arguments are not an object"));
  }
  auto value = args.find(key);
  if (!value) {
    return make_error(
        invalid_args_text(key, command, "missing required key `" + std::string(key) + "`"));
  }
  auto read = reader(*value);
  if (!read) return make_error(invalid_args_text(key, command, read.error()));
  return read;
}

}  // namespace kestrin::shell
