// The program's extension of the web engine's processes (WebKitGTK's web-process extension API),
// loaded by every web process of the program's context.
//
// The fences a page must not get around go into each frame's global object as the engine makes
// it: the window-object-cleared signal of the page's world is emitted when a realm is first made
// or first touched, before any script of the page can reach it. That covers what document-start
// scripts miss: a child frame's first empty document (srcdoc, about:blank, a javascript: URL),
// whose objects the parent's scripts can take before any document of the child starts.
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "shell/gtk/web_extension/initialization_data.h"

namespace kestrin::shell::gtk::web_extension {
namespace {

// Lives as long as the web process.
struct Fences {
  std::string domain_lock;
  std::string foreign_frame_test;
  std::string media_fence;
  // Where the frame's origins are read.
  WebKitScriptWorld* origin_world = nullptr;
};

// The script's value, or null when it threw: the exception is reported here and cleared, so
// that nothing of it reaches the page.
JSCValue* evaluate(JSCContext* context, const std::string& script) {
  JSCValue* value =
      jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
  if (JSCException* exception = jsc_context_get_exception(context)) {
    char* report = jsc_exception_report(exception);
    g_printerr("web extension: a fence script threw: %s\n", report ? report : "");
    g_free(report);
    jsc_context_clear_exception(context);
    if (value) g_object_unref(value);
    return nullptr;
  }
  return value;
}

void run(JSCContext* context, const std::string& script) {
  if (JSCValue* value = evaluate(context, script)) g_object_unref(value);
}

// Whether the frame's origin differs from the top document's, read in the private world the
// program named.
// A frame whose origins cannot be read counts as foreign.
bool is_foreign_frame(WebKitFrame* frame, const Fences& fences) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, fences.origin_world);
  if (!context) return true;
  JSCValue* answer = evaluate(context, fences.foreign_frame_test);
  const bool foreign = !answer || !jsc_value_is_boolean(answer) || jsc_value_to_boolean(answer);
  if (answer) g_object_unref(answer);
  g_object_unref(context);
  return foreign;
}

// The frame is the engine's for the length of the call: nothing here keeps it.
void install_fences(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer data) {
  const auto& fences = *static_cast<const Fences*>(data);
  JSCContext* page = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!page) return;
  run(page, fences.domain_lock);
  if (!webkit_frame_is_main_frame(frame) && is_foreign_frame(frame, fences)) {
    run(page, fences.media_fence);
  }
  g_object_unref(page);
}

bool read_text(GVariant* data, const char* key, std::string& text) {
  const char* value = nullptr;
  if (!g_variant_lookup(data, key, "&s", &value)) return false;
  text = value;
  return true;
}

}  // namespace
}  // namespace kestrin::shell::gtk::web_extension

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* user_data) {
  using namespace kestrin::shell::gtk::web_extension;
  auto* data = const_cast<GVariant*>(user_data);
  auto* fences = new Fences;
  std::string origin_world;
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_VARDICT) ||
      !read_text(data, kPrivateWorldKey, origin_world) ||
      !read_text(data, kDomainLockKey, fences->domain_lock) ||
      !read_text(data, kForeignFrameTestKey, fences->foreign_frame_test) ||
      !read_text(data, kMediaFenceKey, fences->media_fence)) {
    g_printerr("web extension: the program handed over no fence scripts\n");
    delete fences;
    return;
  }
  // Before the engine starts its GL, which reads the variable once: the driver's shader cache
  // then persists in the web processes' own cache folder. The variable exists (inherited), so
  // the C library replaces its value in place, without moving the environment under a thread.
  std::string shader_cache;
  if (read_text(data, kShaderCacheKey, shader_cache) && g_getenv("MESA_SHADER_CACHE_DIR")) {
    g_setenv("MESA_SHADER_CACHE_DIR", shader_cache.c_str(), TRUE);
  }
  fences->origin_world = webkit_script_world_new_with_name(origin_world.c_str());
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(install_fences), fences);
}
