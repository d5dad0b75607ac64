#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/app.h"

namespace kestrin::shell::gtk {

// The answer of the local asset origin to one request.
struct LocalResponse {
  int status = 200;
  std::string reason;
  std::string mime_type;
  std::string body;
};

// Pages are served at kestrin-app://localhost/<path>; any other host, and any path the loader
// does not know, is 404. Only GET and HEAD read pages.
LocalResponse respond_local(std::string_view uri, std::string_view method,
                            const AssetLoader& loader);

// Registers the scheme on the context, secure (pages count as a secure context) and
// CORS-enabled (pages of other origins may fetch from it). loader must outlive the context.
void register_local_scheme(WebKitWebContext* context, const AssetLoader* loader);

}  // namespace kestrin::shell::gtk
