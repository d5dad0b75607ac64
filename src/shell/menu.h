#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kestrin::shell {

// One item of a menu that the program changes after building it.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_text(std::string_view text) = 0;
};

// A plain text item: an id, a text and an enabled flag; no accelerator, icon or submenu. Its
// text may change from any thread; the menu showing it follows on the main thread.
class TextMenuItem final : public MenuItem {
 public:
  // An error when the id is empty.
  static Result<std::shared_ptr<TextMenuItem>> create(std::string id, std::string text,
                                                      bool enabled);

  const std::string& id() const override { return id_; }
  Result<void> set_text(std::string_view text) override;
  std::string text() const;
  bool enabled() const { return enabled_; }

  // The one listener of text changes, called on the changing thread with no lock held.
  void set_changed_listener(std::function<void()> listener);

 private:
  TextMenuItem(std::string id, std::string text, bool enabled);

  const std::string id_;
  const bool enabled_;
  mutable std::mutex mutex_;
  std::string text_;
  std::function<void()> changed_;
};

struct MenuSeparator {};

using MenuEntry = std::variant<std::shared_ptr<TextMenuItem>, MenuSeparator>;

// A flat menu, top to bottom.
struct Menu {
  std::vector<MenuEntry> entries;
};

// An error for a missing item or two items with the same id: the handler tells items apart
// by their ids.
Result<Menu> build_menu(std::vector<MenuEntry> entries);

}  // namespace kestrin::shell
