#pragma once

#include <string_view>

namespace kestrin {

// The bridge script (ui/bridge.js), the main window's initialisation script: it gives the web
// application `window.__KESTRIN_DESKTOP__`.
std::string_view bridge_script();

}  // namespace kestrin
