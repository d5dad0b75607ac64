#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/command_args.h"
#include "shell/ipc.h"
#include "shell/managed_state.h"

// The program's command table: each subsystem adds its own commands at start-up, and the
// dispatcher reads the table alone, so a command's name, thread and argument reading are one
// entry.
namespace kestrin::shell {

enum class CommandThread {
  kMain,          // on the main thread, in the dispatcher's turn
  kBlockingTask,  // on the task runtime's blocking pool, with a copy of the call
};

struct Command {
  std::string name;
  CommandThread thread = CommandThread::kMain;
  // Reads the call's arguments and answers it. None: the command is known but its body is
  // not part of this build; the dispatcher answers it so.
  std::function<void(Invoke call)> handler;
};

class CommandTable {
 public:
  // False, and the entry is dropped, when a command of that name is there already.
  bool add(Command command);
  // None for a name not in the table (compared exactly).
  const Command* find(std::string_view name) const;
  // In byte order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The table of the running program, kept in the managed state (made on first use). Filled on
// the main thread before the first page calls.
CommandTable& command_table(ManagedState& managed);

// The answer for a command whose body this build lacks.
std::string command_not_available_text(std::string_view command);

// Reads the argument `key` of the call; a failure is the invalid-arguments text.
template <class Reader>
auto read_arg(const Invoke& call, std::string_view key, Reader reader) {
  return read_arg(call.arguments(), key, call.command, reader);
}

// Resolves with the JSON text, or rejects with the error.
void answer_json(const Invoke& call, const Result<std::string>& json);
// Resolves with null, or rejects with the error.
void answer_null(const Invoke& call, const Result<void>& done);

}  // namespace kestrin::shell
