#pragma once

#include <string>

namespace kestrin::shell {

// What the updater facility's check found in the update feed.
struct UpdateInfo {
  std::string version;          // offered version
  std::string current_version;  // running version
  std::string notes;
  std::string pub_date;
  std::string download_url;
  std::string signature;  // Base64 text of the package's signature file
};

}  // namespace kestrin::shell
