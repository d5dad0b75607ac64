#pragma once

#include "base/result.h"

namespace kestrin::platform {

// Whether the desktop's own "do not disturb" setting is on (GNOME: notification banners
// turned off); an error when this desktop has no such setting.
Result<bool> desktop_do_not_disturb();

}  // namespace kestrin::platform
