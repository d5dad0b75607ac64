#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "context/window_icon.h"

namespace kestrin::platform {

// The desktop's scheme handler: a desktop entry naming the URL schemes as its MIME types
// (x-scheme-handler/<scheme>), made their default in the user's mimeapps.list the way
// `xdg-mime default` does.
struct XdgSchemeHandler {
  std::string desktop_id;            // the entry's file name, "<identifier>-handler.desktop"
  std::string name;                  // the program's name
  std::string icon;                  // its icon's name in the icon theme
  std::filesystem::path executable;  // absolute
  std::filesystem::path applications_folder;  // $XDG_DATA_HOME/applications
  std::filesystem::path mimeapps_list;        // $XDG_CONFIG_HOME/mimeapps.list
  // The icon's images, put into the theme folder as <size>x<size>/apps/<icon>.png.
  std::vector<context::IconImage> icon_images;
  std::filesystem::path icon_theme_folder;  // $XDG_DATA_HOME/icons/hicolor

  // For the running program, with the user's folders.
  static Result<XdgSchemeHandler> for_this_program(std::string_view identifier,
                                                   std::string_view name);
  // Writes the entry, refreshes the applications folder's MIME cache, writes the defaults and
  // the icon's images; files already right are left alone. A symbolic link in the place of
  // mimeapps.list stays one: the file it leads to gets the new text.
  Result<void> register_schemes(const std::vector<std::string>& schemes) const;
};

// The entry's text: the program started with the link as its one argument.
Result<std::string> scheme_handler_entry_text(const XdgSchemeHandler& handler,
                                              const std::vector<std::string>& schemes);

}  // namespace kestrin::platform
