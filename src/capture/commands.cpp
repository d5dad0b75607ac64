/*
 * Connects the page's capture commands to the functions that do the work. Each handler reads its
 * arguments, if it has any, calls into the capture code with the one shared state, and answers the
 * call with JSON text or a rejection.
 */
#include "capture/commands.h"

#include <utility>

#include "capture/session.h"
#include "capture/sources.h"
#include "capture/start_args.h"
#include "capture/thumbnails.h"

namespace kestrin::capture {

// Gives all the ids or an error, not a partial list: the first element that cannot be read as a
// text ends the loop with its own error. An empty array gives an empty list.
Result<std::vector<std::string>> read_source_ids(json::Value value) {
  if (value.kind() != json::Kind::Array) {
    return make_error("invalid type: " + value.describe() + ", expected a sequence");
  }
  std::vector<std::string> ids;
  ids.reserve(value.size());
  for (const json::Value element : value.elements()) {
    auto id = json::read_string(element);
    if (!id) return std::move(id).take_error();
    ids.push_back(std::move(*id));
  }
  return ids;
}

void add_capture_commands(shell::CommandTable& table, CaptureState& state) {
  using shell::CommandThread;
  table.add({"capture_sources", CommandThread::kBlockingTask, [&state](shell::Invoke call) {
               call.resolve(sources_json(list_sources(state.icons)));
             }});
  table.add({"capture_thumbs", CommandThread::kBlockingTask, [&state](shell::Invoke call) {
               auto ids = shell::read_arg(call, "ids", read_source_ids);
               if (!ids) return call.reject(ids.error());
               call.resolve(thumbs_json(*ids, state.thumbs));
             }});
  table.add({"capture_start", CommandThread::kBlockingTask, [&state](shell::Invoke call) {
               auto args = shell::read_arg(call, "args", read_start_args);
               // Returning here keeps it to one answer per call, and bad arguments are reported
               // before the channel is looked at.
               if (!args) return call.reject(args.error());
               // The channel's error names the argument and the command already.
               auto channel = call.channel("onData");
               if (!channel) return call.reject(channel.error());
               // The arguments and the channel are moved into capture_start, so neither may be
               // used here afterwards.
               shell::answer_json(call,
                                  capture_start(state, std::move(*args), std::move(*channel)));
             }});
  table.add({"capture_stop", CommandThread::kBlockingTask,
             [&state](shell::Invoke call) { shell::answer_json(call, capture_stop(state)); }});
  table.add({"capture_key", CommandThread::kMain, [&state](shell::Invoke call) {
               capture_key(state);
               // The answer is JSON text, so a command without a result sends the word null.
               call.resolve("null");
             }});
}

}  // namespace kestrin::capture
