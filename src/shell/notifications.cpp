#include "shell/notifications.h"

namespace kestrin::shell {

NotificationBuilder& NotificationBuilder::title(std::string_view text) {
  notification_.title = text;
  return *this;
}

NotificationBuilder& NotificationBuilder::body(std::string_view text) {
  notification_.body = text;
  return *this;
}

Result<void> NotificationBuilder::show() const { return facility_->show(notification_); }

std::string escape_notification_markup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace kestrin::shell
