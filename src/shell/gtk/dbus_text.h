#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrin::shell::gtk {

// A D-Bus failure as "step: message (0x0000000D)", without the remote error's name prefix.
inline std::string dbus_error_text(std::string_view step, GError* error) {
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return os_error_text(step, static_cast<std::uint32_t>(error->code), error->message);
}

}  // namespace kestrin::shell::gtk
