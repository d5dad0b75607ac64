#include "shell/gtk/media_delegation.h"

#include <string>
#include <string_view>

#include "shell/page_scripts.h"

namespace kestrin::shell::gtk {
namespace {

constexpr const char* kWorldName = "kestrin-media-delegation";

// The media guard watching the given roots: in its own world the document's tree, out of the
// page scripts' reach; in the page's world the shadow trees its scripts make, since those of
// mode "closed" are out of the other world's sight.
std::string guard(std::string_view roots) {
  return page_scripts::fill_marker(page_scripts::media_guard(), "__KESTRIN_GUARD_ROOTS__", roots);
}

// At document start in every frame, in the page's world or in the named one.
void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(
                  source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

const std::string& foreign_frame_test_script() {
  static const std::string script(page_scripts::foreign_frame_test());
  return script;
}

const std::string& media_fence_script() {
  static const std::string script(page_scripts::media_fence());
  return script;
}

void add_media_delegation_guard(WebKitUserContentManager* content) {
  add_script(content, guard("watch(document)"), kWorldName);
  add_script(content, guard(page_scripts::media_guard_shadow()), nullptr);
  add_script(content, "if (" + foreign_frame_test_script() + ") " + media_fence_script(), nullptr);
}

}  // namespace kestrin::shell::gtk
