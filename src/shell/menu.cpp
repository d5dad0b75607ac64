#include "shell/menu.h"

#include <set>
#include <utility>

namespace kestrin::shell {

Result<std::shared_ptr<TextMenuItem>> TextMenuItem::create(std::string id, std::string text,
                                                           bool enabled) {
  if (id.empty()) return make_error("menu item: the id is empty");
  return std::shared_ptr<TextMenuItem>(new TextMenuItem(std::move(id), std::move(text), enabled));
}

TextMenuItem::TextMenuItem(std::string id, std::string text, bool enabled)
    : id_(std::move(id)), enabled_(enabled), text_(std::move(text)) {}

Result<void> TextMenuItem::set_text(std::string_view text) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    text_ = text;
    changed = changed_;
  }
  if (changed) changed();
  return {};
}

std::string TextMenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void TextMenuItem::set_changed_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  changed_ = std::move(listener);
}

Result<Menu> build_menu(std::vector<MenuEntry> entries) {
  std::set<std::string, std::less<>> ids;
  for (const MenuEntry& entry : entries) {
    const auto* item = std::get_if<std::shared_ptr<TextMenuItem>>(&entry);
    if (!item) continue;
    if (!*item) return make_error("menu: an item is missing");
    if (!ids.insert((*item)->id()).second) {
      return make_error("menu: two items with the id \"" + (*item)->id() + "\"");
    }
  }
  return Menu{std::move(entries)};
}

}  // namespace kestrin::shell
