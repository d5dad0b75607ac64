// The program's extension of the web engine's processes (WebKitGTK's web-process extension API),
// loaded by every web process of the program's context.
//
// The fences a page must not get around go into each frame's global object as the engine makes
// it: the window-object-cleared signal of the page's world is emitted when a realm is first made
// or first touched, before any script of the page can reach it. That covers what document-start
// scripts miss: a child frame's first empty document (srcdoc, about:blank, a javascript: URL),
// whose objects the parent's scripts can take before any document of the child starts.
//
// It also carries page channel messages: each batch the program sends to a frame becomes one
// ArrayBuffer per message in the page's own world, handed to the page API's inbox.
#include <webkit2/webkit-web-extension.h>

#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/channel_batch.h"
#include "shell/gtk/web_extension/initialization_data.h"

namespace kestrin::shell::gtk::web_extension {
namespace {

// The fence scripts as the program handed them over.
struct Fences {
  std::string domain_lock;
  std::string foreign_frame_test;
  std::string media_fence;
  // Where the frame's origins are read; the page IPC's relay runs there too.
  WebKitScriptWorld* origin_world = nullptr;
};

// The frames that have a realm, by id, with the page's-world realm each shows now, numbered as
// they come: a function kept from a document the frame has left must not call with the grants
// of the one it shows now. Frames are held weakly: the engine ends a removed frame's object
// whenever it likes, and a frame kept alive past that would be used after it is gone.
class Frames {
 public:
  void remember(WebKitFrame* frame) {
    auto& entry = frames_[webkit_frame_get_id(frame)];
    if (!entry.frame) {
      entry.frame = std::make_unique<GWeakRef>();
      g_weak_ref_init(entry.frame.get(), frame);
    } else if (void* held = g_weak_ref_get(entry.frame.get())) {
      g_object_unref(held);
    } else {
      g_weak_ref_set(entry.frame.get(), frame);
    }
    if (frames_.size() > 2 * live_after_sweep_ + 64) sweep();
  }
  // The number of the frame's new realm.
  std::uint64_t new_realm(WebKitFrame* frame) {
    remember(frame);
    return frames_[webkit_frame_get_id(frame)].realm = ++last_realm_;
  }
  // A new reference, or null when the frame is gone.
  WebKitFrame* find(guint64 id) {
    const auto it = frames_.find(id);
    if (it == frames_.end()) return nullptr;
    return static_cast<WebKitFrame*>(g_weak_ref_get(it->second.frame.get()));
  }
  // The same, when the frame still shows that realm.
  WebKitFrame* find(guint64 id, std::uint64_t realm) {
    const auto it = frames_.find(id);
    if (it == frames_.end() || it->second.realm != realm) return nullptr;
    return static_cast<WebKitFrame*>(g_weak_ref_get(it->second.frame.get()));
  }

 private:
  struct Entry {
    std::unique_ptr<GWeakRef> frame;
    std::uint64_t realm = 0;
  };
  void sweep() {
    for (auto it = frames_.begin(); it != frames_.end();) {
      if (void* held = g_weak_ref_get(it->second.frame.get())) {
        g_object_unref(held);
        ++it;
      } else {
        g_weak_ref_clear(it->second.frame.get());
        it = frames_.erase(it);
      }
    }
    live_after_sweep_ = frames_.size();
  }

  std::map<guint64, Entry> frames_;
  std::size_t live_after_sweep_ = 0;
  std::uint64_t last_realm_ = 0;
};

// Lives as long as the web process.
struct Extension {
  Fences fences;
  Frames frames;
};

// One realm's way to call the program.
struct CallTarget {
  Extension* extension = nullptr;
  guint64 frame_id = 0;
  std::uint64_t realm = 0;
  GWeakRef page;
  // The relay's token and origin for this realm's document, read at its first call. They hold
  // for the document's life: its origin does not change, and the domain lock in every realm
  // keeps it from relaxing its domain.
  std::string token;
  std::string origin;
};

// A call on its way, answered in the realm that made it if the frame still shows it.
struct PendingCall {
  Extension* extension = nullptr;
  guint64 frame_id = 0;
  std::uint64_t realm = 0;
  double id = 0;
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

GVariant* byte_string(GBytes* bytes) {
  return g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
}

// The string's UTF-8 bytes, whole; null when the value is no string.
GBytes* string_bytes(JSCValue* value) {
  return value && jsc_value_is_string(value) ? jsc_value_to_string_as_bytes(value) : nullptr;
}

// Hands the answer to the page API of the realm that called.
void answer_call(const PendingCall& call, GBytes* answer) {
  WebKitFrame* frame = call.extension->frames.find(call.frame_id, call.realm);
  if (!frame) return;
  if (JSCContext* context = webkit_frame_get_js_context(frame)) {
    JSCValue* settle = jsc_context_get_value(context, kAnswerProperty);
    if (settle && jsc_value_is_function(settle)) {
      JSCValue* text = jsc_value_new_string_from_bytes(context, answer);
      JSCValue* result = jsc_value_function_call(settle, G_TYPE_DOUBLE, call.id, JSC_TYPE_VALUE,
                                                 text, G_TYPE_NONE);
      jsc_context_clear_exception(context);
      if (result) g_object_unref(result);
      g_object_unref(text);
    }
    if (settle) g_object_unref(settle);
    g_object_unref(context);
  }
  g_object_unref(frame);
}

void answer_call(const PendingCall& call, std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  answer_call(call, bytes);
  g_bytes_unref(bytes);
}

void on_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* answer = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (answer && g_variant_is_of_type(answer, G_VARIANT_TYPE_BYTESTRING)) {
    GBytes* bytes = g_variant_get_data_as_bytes(answer);
    answer_call(*call, bytes);
    g_bytes_unref(bytes);
  } else {
    answer_call(*call, std::string("0") + (error ? error->message : "the program gave no answer"));
  }
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
}

// A text of the relay in the frame's private world: a property, or what a method returns. Empty
// where no relay runs (a document the page IPC's scripts did not reach).
std::string relay_text(WebKitFrame* frame, WebKitScriptWorld* relay_world, const char* name,
                       bool call) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, relay_world);
  if (!context) return {};
  std::string text;
  JSCValue* relay = jsc_context_get_value(context, kRelayProperty);
  if (relay && jsc_value_is_object(relay)) {
    JSCValue* value = call ? jsc_value_object_invoke_method(relay, name, G_TYPE_NONE)
                           : jsc_value_object_get_property(relay, name);
    jsc_context_clear_exception(context);
    if (value && jsc_value_is_string(value)) {
      char* chars = jsc_value_to_string(value);
      text = chars ? chars : "";
      g_free(chars);
    }
    if (value) g_object_unref(value);
  }
  if (relay) g_object_unref(relay);
  g_object_unref(context);
  return text;
}

// The relay's token and its reading of the frame's origin; false where no relay runs.
bool read_relay(WebKitFrame* frame, WebKitScriptWorld* relay_world, std::string& token,
                std::string& origin) {
  token = relay_text(frame, relay_world, "token", false);
  origin = relay_text(frame, relay_world, "origin", true);
  return !token.empty() && !origin.empty();
}

// The page API's call: sent to the program with the frame's own origin, which the relay reads
// in its world at each call.
void on_call(JSCValue* id, JSCValue* command, JSCValue* arguments, gpointer data) {
  auto& target = *static_cast<CallTarget*>(data);
  Extension& extension = *target.extension;
  if (!id || !jsc_value_is_number(id)) return;
  auto call = std::make_unique<PendingCall>(
      PendingCall{&extension, target.frame_id, target.realm, jsc_value_to_double(id)});
  WebKitFrame* frame = extension.frames.find(target.frame_id, target.realm);
  if (!frame) return;  // a function kept from a document the frame has left: nobody to answer
  const bool ready = !target.token.empty() ||
                     read_relay(frame, extension.fences.origin_world, target.token, target.origin);
  g_object_unref(frame);
  GBytes* command_bytes = string_bytes(command);
  GBytes* argument_bytes = string_bytes(arguments);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&target.page));
  if (!ready || !command_bytes || !argument_bytes || !page) {
    answer_call(*call, "0the page IPC is not ready in this frame");
  } else {
    GVariant* parameters =
        g_variant_new("(tss@ay@ay)", target.frame_id, target.token.c_str(), target.origin.c_str(),
                      byte_string(command_bytes), byte_string(argument_bytes));
    webkit_web_page_send_message_to_view(page,
                                         webkit_user_message_new(kInvokeMessageName, parameters),
                                         nullptr, on_answered, call.release());
  }
  if (page) g_object_unref(page);
  if (command_bytes) g_bytes_unref(command_bytes);
  if (argument_bytes) g_bytes_unref(argument_bytes);
}

// Gives a new realm of the page's world its way to call the program.
void offer_calls(Extension& extension, JSCContext* context, WebKitWebPage* page,
                 WebKitFrame* frame) {
  JSCValue* global = jsc_context_get_global_object(context);
  if (!jsc_value_object_has_property(global, kInvokeProperty)) {
    auto* target = new CallTarget;
    target->extension = &extension;
    target->frame_id = webkit_frame_get_id(frame);
    target->realm = extension.frames.new_realm(frame);
    g_weak_ref_init(&target->page, page);
    JSCValue* call = jsc_value_new_function(
        context, nullptr, G_CALLBACK(on_call), target,
        [](gpointer data) {
          auto* held = static_cast<CallTarget*>(data);
          g_weak_ref_clear(&held->page);
          delete held;
        },
        G_TYPE_NONE, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    jsc_value_object_define_property_data(global, kInvokeProperty,
                                          static_cast<JSCValuePropertyFlags>(0), call);
    jsc_context_clear_exception(context);
    g_object_unref(call);
  }
  g_object_unref(global);
}

// The frame is the engine's for the length of the call: nothing here keeps it.
void install_fences(WebKitScriptWorld* world, WebKitWebPage* web_page, WebKitFrame* frame,
                    gpointer data) {
  auto& extension = *static_cast<Extension*>(data);
  const Fences& fences = extension.fences;
  JSCContext* page = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!page) return;
  run(page, fences.domain_lock);
  if (!webkit_frame_is_main_frame(frame) && is_foreign_frame(frame, fences)) {
    run(page, fences.media_fence);
  }
  offer_calls(extension, page, web_page, frame);
  g_object_unref(page);
}

// A new realm of the private world: tells the relay that is about to run there which frame it
// is in, so that the program can send the frame its channel messages.
void name_frame(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer data) {
  auto& extension = *static_cast<Extension*>(data);
  const guint64 id = webkit_frame_get_id(frame);
  // The relay reads it as a number: ids above 2^53 would not survive that.
  if (id == 0 || id > (guint64{1} << 53)) return;
  extension.frames.remember(frame);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  JSCValue* value = jsc_value_new_number(context, static_cast<double>(id));
  jsc_context_set_value(context, kFrameIdProperty, value);
  g_object_unref(value);
  g_object_unref(context);
}

// Whether the frame's current document is the one whose relay gave the program this token.
bool is_document(WebKitFrame* frame, WebKitScriptWorld* relay_world, const char* token) {
  return *token != '\0' && relay_text(frame, relay_world, "token", false) == token;
}

// Hands each message of the batch to the page API's inbox in the page's world, as an
// ArrayBuffer of its own. The bytes are copied into memory the engine owns: an array buffer
// over outside memory would outlive the message's.
bool deliver(WebKitFrame* frame, std::span<const std::uint8_t> batch) {
  JSCContext* context = webkit_frame_get_js_context(frame);
  if (!context) return false;
  bool delivered = false;
  JSCValue* inbox = jsc_context_get_value(context, kChannelInboxProperty);
  if (inbox && jsc_value_is_function(inbox)) {
    GPtrArray* messages = g_ptr_array_new_with_free_func(g_object_unref);
    const bool whole = kestrin::shell::for_each_batch_message(
        batch, [&](std::uint32_t channel, std::span<const std::uint8_t> bytes) {
          JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, bytes.size());
          gsize length = 0;
          void* data = jsc_value_typed_array_get_data(array, &length);
          if (data && length == bytes.size() && !bytes.empty()) {
            std::memcpy(data, bytes.data(), bytes.size());
          }
          g_ptr_array_add(messages, jsc_value_new_number(context, channel));
          g_ptr_array_add(messages, jsc_value_typed_array_get_buffer(array));
          g_object_unref(array);
        });
    if (whole) {
      JSCValue* list = jsc_value_new_array_from_garray(context, messages);
      JSCValue* result = jsc_value_function_call(inbox, JSC_TYPE_VALUE, list, G_TYPE_NONE);
      // The inbox reports a listener's exception itself; anything else is the page's own.
      jsc_context_clear_exception(context);
      if (result) g_object_unref(result);
      g_object_unref(list);
      delivered = true;
    }
    g_ptr_array_unref(messages);
  }
  if (inbox) g_object_unref(inbox);
  g_object_unref(context);
  return delivered;
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
  const std::string_view name = webkit_user_message_get_name(message);
  if (!name.starts_with(kChannelMessagePrefix)) return FALSE;
  auto& extension = *static_cast<Extension*>(data);
  bool delivered = false;
  // "<frame id> <token>" after the prefix.
  const std::string_view address = name.substr(kChannelMessagePrefix.size());
  const auto space = address.find(' ');
  guint64 id = 0;
  const bool named =
      space != std::string_view::npos &&
      std::from_chars(address.data(), address.data() + space, id).ptr == address.data() + space;
  const std::string token(named ? address.substr(space + 1) : std::string_view());
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (named && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
    gsize size = 0;
    const auto* bytes =
        static_cast<const std::uint8_t*>(g_variant_get_fixed_array(parameters, &size, 1));
    if (WebKitFrame* frame = extension.frames.find(id)) {
      if (is_document(frame, extension.fences.origin_world, token.c_str())) {
        delivered = deliver(frame, {bytes, size});
      }
      g_object_unref(frame);
    }
  }
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(webkit_user_message_get_name(message),
                                                         g_variant_new_boolean(delivered)));
  return TRUE;
}

void watch_page(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), data);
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
    WebKitWebExtension* web_extension, const GVariant* user_data) {
  using namespace kestrin::shell::gtk::web_extension;
  auto* data = const_cast<GVariant*>(user_data);
  auto* extension = new Extension;
  Fences* fences = &extension->fences;
  std::string origin_world;
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_VARDICT) ||
      !read_text(data, kPrivateWorldKey, origin_world) ||
      !read_text(data, kDomainLockKey, fences->domain_lock) ||
      !read_text(data, kForeignFrameTestKey, fences->foreign_frame_test) ||
      !read_text(data, kMediaFenceKey, fences->media_fence)) {
    g_printerr("web extension: the program handed over no fence scripts\n");
    delete extension;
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
                   G_CALLBACK(install_fences), extension);
  g_signal_connect(fences->origin_world, "window-object-cleared", G_CALLBACK(name_frame),
                   extension);
  g_signal_connect(web_extension, "page-created", G_CALLBACK(watch_page), extension);
}
