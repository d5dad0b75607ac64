#include "shell/global_shortcut.h"

#include <array>
#include <utility>

#include "platform/input_hook.h"
#include "shell/app.h"

namespace kestrin::shell {
namespace {

struct ModifierName {
  std::string_view name;
  std::uint32_t bit;
};

constexpr std::array<ModifierName, 5> kModifierNames = {{
    {"Shift", kShiftModifier},
    {"Control", kControlModifier},
    {"Ctrl", kControlModifier},
    {"Alt", kAltModifier},
    {"Super", kSuperModifier},
}};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class GlobalShortcutFeature : public Feature {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  Result<void> start(App& app) override {
    auto shortcuts = create_platform_global_shortcuts(app);
    if (!shortcuts) return std::move(shortcuts).take_error();
    app.managed().manage<GlobalShortcuts>(std::move(*shortcuts));
    return {};
  }
};

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  if (text.empty()) return make_error("the shortcut is empty");
  Shortcut shortcut;
  std::size_t start = 0;
  for (std::size_t plus = text.find('+'); plus != std::string_view::npos;
       plus = text.find('+', start)) {
    const std::string_view part = text.substr(start, plus - start);
    const ModifierName* modifier = nullptr;
    for (const ModifierName& candidate : kModifierNames) {
      if (equals_ignoring_case(part, candidate.name)) modifier = &candidate;
    }
    if (!modifier) {
      return make_error("unknown modifier \"" + std::string(part) +
                        "\" (Shift, Control, Alt or Super)");
    }
    if (shortcut.modifiers & modifier->bit) {
      return make_error("modifier \"" + std::string(part) + "\" given twice");
    }
    shortcut.modifiers |= modifier->bit;
    start = plus + 1;
  }
  const std::string_view key = text.substr(start);
  if (key.empty()) return make_error("the shortcut names no key");
  if (platform::native_key_for_code(key) == 0) {
    return make_error("\"" + std::string(key) + "\" is not a key code name of this keyboard");
  }
  shortcut.code = std::string(key);
  return shortcut;
}

std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  for (const std::uint32_t bit : {kShiftModifier, kControlModifier, kAltModifier, kSuperModifier}) {
    if (!(shortcut.modifiers & bit)) continue;
    for (const ModifierName& modifier : kModifierNames) {
      if (modifier.bit == bit) {
        text.append(modifier.name).push_back('+');
        break;
      }
    }
  }
  return text + shortcut.code;
}

std::unique_ptr<Feature> global_shortcut_feature() {
  return std::make_unique<GlobalShortcutFeature>();
}

}  // namespace kestrin::shell
