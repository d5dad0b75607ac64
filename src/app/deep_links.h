#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app.h"
#include "shell/deep_link.h"

// Links of the program's "kestrin" scheme, which open the web application (on its join route
// when they carry a join or invite code), and the hand-over from a second start.
namespace kestrin {

inline constexpr std::string_view kDeepLinkScheme = "kestrin";

// The web application's address for a link: WEB_APP_ROOT + "#join/" + code for a link with
// a valid code, else WEB_APP_ROOT. None for a text that is not a link of the scheme.
std::optional<std::string> map_deep_link(std::string_view link);

// The start URL for the links this start holds (an error counts as none).
std::string start_url_for(const Result<std::vector<std::string>>& links);
// The start URL: the first link the deep-link feature holds, else WEB_APP_ROOT.
std::string choose_start_url(shell::App& app);

// One "deep-link://new-url" payload (a JSON array of URL texts): the first link's address in
// the main window, which is then shown. A payload that cannot be read, is empty or holds a
// text that is not a URL, or a first link of another scheme, does nothing.
void on_deep_link(shell::App& app, std::string_view payload);

// A second start of the program: its link, if any, goes through the deep-link feature (when
// there is one), then the main window is shown whatever the arguments were.
void on_second_instance(shell::DeepLinks* links, shell::App* app,
                        const std::vector<std::string>& args);
// The single-instance callback, with the feature from the managed state; the working
// directory is not used.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& working_directory);

// Registers the schemes with the desktop (an error is ignored) and has later links go to
// on_deep_link. Setup, once, after the tray.
void register_deep_links(shell::App& app);

}  // namespace kestrin
