// Opening links with the desktop's default application, through GIO.
#include <gio/gio.h>

#include "platform/web_process_folders.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/opener.h"

namespace kestrin::shell {
namespace {

class GioOpener : public Opener {
 public:
  Result<void> open_url(std::string_view text) override {
    auto url = url_for_opener(text);
    if (!url) return std::move(url).take_error();
    // The browser starts with the session's own folders, not the ones the program gave its
    // web processes.
    gtk::GObjectPtr<GAppLaunchContext> launch(g_app_launch_context_new());
    for (const platform::EnvironmentChange& change : platform::confined_environment_changes()) {
      if (change.original) {
        g_app_launch_context_setenv(launch.get(), change.name.c_str(), change.original->c_str());
      } else {
        g_app_launch_context_unsetenv(launch.get(), change.name.c_str());
      }
    }
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url->c_str(), launch.get(), &error)) return {};
    std::string step = "open link";
    // GIO's own message is vague when the desktop simply has no program for the scheme.
    const std::string scheme = url->substr(0, url->find(':'));
    if (GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str())) {
      g_object_unref(handler);
    } else {
      step += ": no default program for " + scheme + " links";
    }
    std::string failure =
        os_error_text(step, static_cast<std::uint32_t>(error->code), error->message);
    g_error_free(error);
    return make_error(std::move(failure));
  }
};

}  // namespace

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

}  // namespace kestrin::shell
