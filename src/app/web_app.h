#pragma once

#include <array>
#include <string>

#include "build_config.h"

namespace kestrin {

// The web application the main window shows, and the two origins it is trusted from: the
// web application's own and the maker's domain. The access grants name the same two.
inline const std::string WEB_APP_ROOT = std::string("https://") + build::app_host + "/";
inline const std::array<std::string, 2> TRUSTED_ORIGINS = {
    std::string("https://") + build::app_host,
    std::string("https://") + build::site_domain,
};

}  // namespace kestrin
