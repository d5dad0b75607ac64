/*
 * Fixed names, version and asset paths of the program as compile-time constants; being inline,
 * each is one object across all files that include it, and reading one at start-up depends on no
 * initialisation order.
 */
#pragma once

#include <array>
#include <string_view>

namespace kestrin::identity {

inline constexpr std::string_view kProductName = "Kestrin";
inline constexpr std::string_view kVersion = "0.4.1";
inline constexpr std::string_view kIdentifier = "com.kestrin.desktop";
inline constexpr std::string_view kDescription = "Kestrin desktop app";
inline constexpr std::string_view kPackageName = "kestrin-desktop";
inline constexpr std::string_view kFrontendDir = "../ui";
inline constexpr std::array<std::string_view, 5> kInstallerIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};
inline constexpr std::string_view kDeepLinkScheme = "kestrin";

}  // namespace kestrin::identity
