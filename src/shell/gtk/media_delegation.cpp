#include "shell/gtk/media_delegation.h"

#include <string>

namespace kestrin::shell::gtk {
namespace {

constexpr const char* kWorldName = "kestrin-media-delegation";

// Takes camera and microphone off every iframe under a root, now and as it changes. The
// observer's callbacks run before any network response, so a frame's document is always made
// with the allow attribute as left here. Uses only what it took before the page's scripts ran.
constexpr const char* kGuardFunctions = R"js(
  const guarded = /^\s*(camera|microphone)(\s|$)/i;
  const getAttribute = Element.prototype.getAttribute;
  const setAttribute = Element.prototype.setAttribute;
  const querySelectorAll = Element.prototype.querySelectorAll;
  const observe = MutationObserver.prototype.observe;
  const Observer = MutationObserver;
  const WeakSetOf = WeakSet;
  const has = WeakSet.prototype.has;
  const add = WeakSet.prototype.add;
  const observed = new WeakSetOf();
  const strip = (frame) => {
    const allow = getAttribute.call(frame, 'allow');
    if (allow === null) return;
    const kept = allow.split(';').filter((directive) => !guarded.test(directive)).join(';');
    if (kept !== allow) setAttribute.call(frame, 'allow', kept);
  };
  const sweep = (node) => {
    if (node.nodeType !== 1) return;
    if (node.localName === 'iframe') strip(node);
    for (const element of querySelectorAll.call(node, 'iframe')) strip(element);
  };
  const watcher = new Observer((records) => {
    for (const record of records) {
      if (record.type === 'attributes') {
        if (record.target.localName === 'iframe') strip(record.target);
      } else {
        for (const node of record.addedNodes) sweep(node);
      }
    }
  });
  const watch = (root) => {
    if (has.call(observed, root)) return;
    add.call(observed, root);
    observe.call(watcher, root,
                 {subtree: true, childList: true, attributes: true, attributeFilter: ['allow']});
    for (const child of root.children || []) sweep(child);
  };
)js";

// In a world of its own: the document's tree, out of the page scripts' reach.
constexpr const char* kDocumentGuard = R"js(
  watch(document);
)js";

// In the page's world, for the shadow trees its scripts make: those of mode "closed" are out
// of the other world's sight.
constexpr const char* kShadowGuard = R"js(
  const attachShadow = Element.prototype.attachShadow;
  Object.defineProperty(Element.prototype, 'attachShadow', {
    value: function attachShadow_(init) {
      const root = attachShadow.call(this, init);
      watch(root);
      return root;
    },
    writable: true, configurable: true, enumerable: true,
  });
)js";

std::string guard(const char* tail) {
  return std::string("(() => {") + kGuardFunctions + tail + "})();";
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
  static const std::string script = R"js((() => {
  const ancestors = location.ancestorOrigins;
  if (!ancestors || ancestors.length === 0) return false;
  return self.origin === 'null' || self.origin !== ancestors[ancestors.length - 1];
})())js";
  return script;
}

// Whatever policy the engine gave the frame (a delegation the guard did not see, such as one
// from a shadow tree the parser made), its requests are refused here before they reach the
// engine. The engine offers no legacy navigator.getUserMedia to fence as well.
const std::string& media_fence_script() {
  static const std::string script = R"js((() => {
  if (typeof MediaDevices !== 'function') return;
  const Refusal = DOMException;
  const PromiseOf = Promise;
  for (const name of ['getUserMedia', 'getDisplayMedia']) {
    const own = Object.getOwnPropertyDescriptor(MediaDevices.prototype, name);
    if (!own || !own.configurable) continue;
    const refuse = {[name]() {
      return PromiseOf.reject(new Refusal('Not allowed in this frame', 'NotAllowedError'));
    }}[name];
    Object.defineProperty(MediaDevices.prototype, name,
                          {value: refuse, writable: false, configurable: false,
                           enumerable: own.enumerable});
  }
})();)js";
  return script;
}

void add_media_delegation_guard(WebKitUserContentManager* content) {
  add_script(content, guard(kDocumentGuard), kWorldName);
  add_script(content, guard(kShadowGuard), nullptr);
  add_script(content, "if (" + foreign_frame_test_script() + ") " + media_fence_script(), nullptr);
}

}  // namespace kestrin::shell::gtk
