#pragma once

#include <string_view>

namespace kestrin {

// The program's one-line messages on standard error: "area: text", or the text alone when
// the area is empty. Each line is written whole and at once, so lines of several threads do
// not mix, and it is flushed before this returns.
void log_line(std::string_view area, std::string_view text) noexcept;

// A step whose failure the program accepts and goes on without (a window the desktop may not
// raise, a notification the server may not show). Naming it keeps such places visible.
template <class Outcome>
void ignore_failure(const Outcome&) noexcept {}

}  // namespace kestrin
