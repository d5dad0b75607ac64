#include "shell/single_instance.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/thread.h"
#include "platform/process.h"
#include "platform/single_instance.h"

namespace kestrin::shell {
namespace {

constexpr std::size_t kMaxArguments = 4096;
constexpr int kUnreachableExitCode = 1;

void append_number(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void append_text(std::string& out, std::string_view text) {
  append_number(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  std::optional<std::uint32_t> number() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value |= std::uint32_t(static_cast<unsigned char>(rest_[i])) << (8 * i);
    rest_.remove_prefix(4);
    return value;
  }
  std::optional<std::string> text() {
    auto size = number();
    if (!size || *size > rest_.size()) return std::nullopt;
    std::string value(rest_.substr(0, *size));
    rest_.remove_prefix(*size);
    return value;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::string current_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

class SingleInstanceFeature final : public Feature {
 public:
  SingleInstanceFeature(std::string identifier, SecondInstanceCallback callback)
      : identifier_(std::move(identifier)), callback_(std::move(callback)) {}

  ~SingleInstanceFeature() override { stop(); }

  std::string_view name() const override { return "single-instance"; }

  Result<void> start(App& app) override {
    auto folder = platform::instance_folder(identifier_);
    if (!folder) return run_alone(folder.error());
    auto claimed =
        platform::claim_instance(*folder, encode_handoff({app.args(), current_directory()}));
    if (!claimed) return run_alone(claimed.error());
    if (std::holds_alternative<platform::HandedOver>(*claimed)) {
      // The running instance has the arguments; nothing of this start is needed any more.
      end_now(0);
    }
    if (auto* unreachable = std::get_if<platform::PrimaryUnreachable>(&*claimed)) {
      // Two instances would write the same settings and window state.
      log_line("another instance is running but did not take this start", unreachable->reason);
      end_now(kUnreachableExitCode);
    }
    listener_ = std::move(std::get<std::unique_ptr<platform::InstanceListener>>(*claimed));
    auto thread = Thread::start({"kestrin-instance", 0}, [this, &app] { listen(app); });
    if (!thread) {
      listener_.reset();
      return run_alone(thread.error());
    }
    thread_ = std::move(*thread);
    return {};
  }

  void exiting(App& /*app*/) override { stop(); }

 private:
  [[noreturn]] static void end_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    platform::exit_now(code);
  }

  static Result<void> run_alone(const std::string& error) {
    log_line({}, error);
    return {};
  }

  void listen(App& app) {
    for (;;) {
      auto message = listener_->next_message();
      if (!message || !*message) return;
      auto handoff = decode_handoff(**message);
      if (!handoff) continue;
      auto callback = callback_;
      ignore_failure(app.post([&app, callback, handoff = std::move(*handoff)] {
        if (callback) callback(app, handoff.args, handoff.working_directory);
      }));
    }
  }

  void stop() {
    if (listener_) listener_->stop();
    if (thread_.joinable()) thread_.join();
    listener_.reset();
  }

  std::string identifier_;
  SecondInstanceCallback callback_;
  std::unique_ptr<platform::InstanceListener> listener_;
  Thread thread_;
};

}  // namespace

std::string encode_handoff(const Handoff& handoff) {
  std::string out;
  append_number(out, static_cast<std::uint32_t>(handoff.args.size()));
  for (const auto& arg : handoff.args) append_text(out, arg);
  append_text(out, handoff.working_directory);
  return out;
}

Result<Handoff> decode_handoff(std::string_view bytes) {
  Reader reader(bytes);
  auto count = reader.number();
  if (!count || *count > kMaxArguments) return make_error("hand-over: bad argument count");
  Handoff handoff;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = reader.text();
    if (!arg) return make_error("hand-over: an argument is cut short");
    handoff.args.push_back(std::move(*arg));
  }
  auto directory = reader.text();
  if (!directory) return make_error("hand-over: the working directory is cut short");
  if (!reader.done()) return make_error("hand-over: bytes after the end");
  handoff.working_directory = std::move(*directory);
  return handoff;
}

std::unique_ptr<Feature> single_instance_feature(std::string identifier,
                                                 SecondInstanceCallback callback) {
  return std::make_unique<SingleInstanceFeature>(std::move(identifier), std::move(callback));
}

}  // namespace kestrin::shell
