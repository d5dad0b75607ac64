#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app.h"

namespace kestrin::shell {

// What a later start of the program hands to the running one.
struct Handoff {
  std::vector<std::string> args;  // the program path first
  std::string working_directory;
  bool operator==(const Handoff&) const = default;
};

// The bytes of a hand-over: the number of arguments, then each argument, then the working
// directory; every count and length a 4-byte little-endian number.
std::string encode_handoff(const Handoff& handoff);
// An error for bytes that are not exactly one hand-over.
Result<Handoff> decode_handoff(std::string_view bytes);

// Called on the main thread for each later start, with its arguments and working directory.
using SecondInstanceCallback = std::function<void(App& app, const std::vector<std::string>& args,
                                                  const std::string& working_directory)>;

// One running instance per user: the first start listens (on its "kestrin-instance" thread)
// for later ones; a later start hands its arguments and working directory to the first and
// ends with exit code 0 while the shell is being built. When a running instance holds the
// lock but does not take the hand-over, the later start writes why and ends with exit code 1.
// When the mechanism itself fails (so whether one runs is unknown) the program runs on its
// own, with one line on standard error.
std::unique_ptr<Feature> single_instance_feature(std::string identifier,
                                                 SecondInstanceCallback callback);

}  // namespace kestrin::shell
