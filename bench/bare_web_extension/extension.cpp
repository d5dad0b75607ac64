// The bare page's web-process extension for the page-channel benchmark: the least a carriage
// of user messages needs to hand bytes to a page as ArrayBuffers, with nothing of the
// program's own extension or scripts. Only the benchmark's bare web context loads it.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "names.h"
#include "shell/channel_batch.h"

namespace kestrin::bench::bare_extension {
namespace {

// The page world's context of the page's main frame, kept on the page as the engine makes
// each new one, so that a message finds it without a lookup.
constexpr char kMainContextKey[] = "kestrin-bench-main-context";

void keep_main_context(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                       gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_object_set_data_full(G_OBJECT(page), kMainContextKey, context, g_object_unref);
}

// Hands one message to window.deliver as a fresh ArrayBuffer. The bytes are copied into memory
// the engine allocated: an ArrayBuffer over memory from outside aborts the web process.
void deliver(JSCContext* context, JSCValue* receiver, const std::uint8_t* bytes, std::size_t size) {
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  void* data = jsc_value_typed_array_get_data(array, &length);
  if (data && length == size) std::memcpy(data, bytes, size);
  JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
  JSCValue* result = jsc_value_function_call(receiver, JSC_TYPE_VALUE, buffer, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(buffer);
  g_object_unref(array);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
}

// Each message of a batch in turn (the shell's batch layout); a malformed batch ends at its
// last whole message.
void deliver_batch(JSCContext* context, JSCValue* receiver, const std::uint8_t* bytes,
                   std::size_t size) {
  shell::for_each_batch_message(std::span(bytes, size),
                                [&](std::uint32_t, std::span<const std::uint8_t> message) {
                                  deliver(context, receiver, message.data(), message.size());
                                });
}

gboolean received(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (g_str_equal(name, kPingMessage)) {
    webkit_user_message_send_reply(message, webkit_user_message_new(kPingMessage, nullptr));
    return TRUE;
  }
  const bool batch = g_str_equal(name, kDeliverBatchMessage);
  if (!batch && !g_str_equal(name, kDeliverMessage)) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kMainContextKey));
  if (context && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
    gsize size = 0;
    const auto* bytes =
        static_cast<const std::uint8_t*>(g_variant_get_fixed_array(parameters, &size, 1));
    JSCValue* receiver = jsc_context_get_value(context, "deliver");
    if (bytes && jsc_value_is_function(receiver)) {
      (batch ? deliver_batch : deliver)(context, receiver, bytes, size);
    }
    g_object_unref(receiver);
  }
  if (batch) {
    webkit_user_message_send_reply(message, webkit_user_message_new(kDeliverBatchMessage, nullptr));
  }
  return TRUE;
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(received), nullptr);
}

}  // namespace
}  // namespace kestrin::bench::bare_extension

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace kestrin::bench::bare_extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(keep_main_context), nullptr);
}
