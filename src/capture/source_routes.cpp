#include "capture/source_routes.h"

#include "capture/sources.h"
#include "capture/thumbnails.h"
#include "shell/command_args.h"
#include "shell/ipc.h"

namespace kestrin::capture {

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

void install_source_routes(CommandRoutes& routes) {
  routes.capture_sources = [](shell::Invoke call) { call.resolve(sources_json(list_sources())); };
  routes.capture_thumbs = [](shell::Invoke call) {
    auto ids = shell::read_arg(call.arguments(), "ids", "capture_thumbs", read_source_ids);
    if (!ids) return call.reject(ids.error());
    call.resolve(thumbs_json(*ids));
  };
}

}  // namespace kestrin::capture
