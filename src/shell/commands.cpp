#include "shell/commands.h"

#include <memory>

namespace kestrin::shell {

bool CommandTable::add(Command command) {
  std::string name = command.name;
  return commands_.emplace(std::move(name), std::move(command)).second;
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

CommandTable& command_table(ManagedState& managed) {
  if (auto* table = managed.try_state<CommandTable>()) return *table;
  managed.manage(std::make_unique<CommandTable>());
  return managed.state<CommandTable>();
}

std::string command_not_available_text(std::string_view command) {
  return "`" + std::string(command) + "` is not available in this build of Kestrin";
}

void answer_json(const Invoke& call, const Result<std::string>& json) {
  if (json) {
    call.resolve(*json);
  } else {
    call.reject(json.error());
  }
}

void answer_null(const Invoke& call, const Result<void>& done) {
  if (done) {
    call.resolve("null");
  } else {
    call.reject(done.error());
  }
}

}  // namespace kestrin::shell
