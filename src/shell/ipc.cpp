#include "shell/ipc.h"

#include <cstring>

#include "base/url.h"
#include "shell/command_args.h"
#include "shell/local_origin.h"

namespace kestrin::shell {

Responder::~Responder() {
  if (!answered_) answer(false, "the command ended without an answer");
}

bool Responder::resolve(std::string json) { return answer(true, std::move(json)); }

bool Responder::reject(std::string text) { return answer(false, std::move(text)); }

bool Responder::answer(bool ok, std::string payload) {
  if (answered_.exchange(true)) return false;
  if (deliver_) deliver_(ok, std::move(payload));
  deliver_ = nullptr;
  return true;
}

Result<std::shared_ptr<PageChannel>> Invoke::channel(std::string_view key) const {
  return read_arg(
      arguments(), key, command, [&](json::Value value) -> Result<std::shared_ptr<PageChannel>> {
        auto id = value.kind() == json::Kind::Object ? value.find(kChannelArgKey)
                                                     : std::optional<json::Value>();
        if (!id || id->kind() != json::Kind::Unsigned || id->as_unsigned() == 0 ||
            id->as_unsigned() > UINT32_MAX) {
          return make_error("invalid type: " + value.describe() + ", expected a page channel");
        }
        auto channel = channels ? channels(id->as_unsigned()) : nullptr;
        if (!channel) return make_error("the page channel is gone");
        return channel;
      });
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

Result<Invoke> make_invoke(std::string command, std::string args_text, std::string window_label,
                           std::shared_ptr<Responder> responder, ChannelOpener channels) {
  auto parsed = json::Document::parse(args_text);
  if (!parsed)
    return make_error("the arguments of `" + command + "` are not JSON: " + parsed.error());
  if (parsed->root().kind() != json::Kind::Object) {
    return make_error("the arguments of `" + command + "` are not an object");
  }
  Invoke call;
  call.command = std::move(command);
  call.args_text = std::move(args_text);
  call.args = std::make_shared<const json::Document>(std::move(*parsed));
  call.window_label = std::move(window_label);
  call.responder = std::move(responder);
  call.channels = std::move(channels);
  return call;
}

Result<void> admit_call(const context::AccessTable& access, std::string_view key,
                        std::string_view window_label, std::string_view frame_origin) {
  // An origin serialises as scheme://host[:port]; the page's path does not matter to the
  // grants, whose patterns take any path. Opaque origins ("null") never parse.
  auto page = url::parse(std::string(frame_origin) + "/");
  const bool readable = page && !frame_origin.empty() && frame_origin != "null";
  if (!readable || !access.resolve(key, window_label, "", call_origin(*page))) {
    return make_error(context::refusal_text(key));
  }
  return {};
}

void dispatch_call(const InvokeHandler& handler, Invoke call) {
  if (handler && handler(call)) return;
  call.reject(command_not_found_text(call.command));
}

namespace {

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

void append_batch(std::vector<std::uint8_t>& batch, std::uint32_t channel,
                  std::span<const std::uint8_t> message) {
  append_u32(batch, channel);
  append_u32(batch, static_cast<std::uint32_t>(message.size()));
  batch.insert(batch.end(), message.begin(), message.end());
}

Result<std::vector<ChannelMessage>> read_batch(std::span<const std::uint8_t> batch) {
  std::vector<ChannelMessage> messages;
  std::size_t offset = 0;
  while (offset < batch.size()) {
    if (batch.size() - offset < 8) return make_error("page channel batch: truncated header");
    const std::uint32_t channel = read_u32_le(batch.data() + offset);
    const std::uint32_t length = read_u32_le(batch.data() + offset + 4);
    offset += 8;
    if (batch.size() - offset < length) return make_error("page channel batch: truncated message");
    messages.push_back({channel, {batch.begin() + offset, batch.begin() + offset + length}});
    offset += length;
  }
  return messages;
}

Result<void> FrameQueue::send(std::uint32_t channel, std::span<const std::uint8_t> message) {
  if (message.size() > UINT32_MAX) return make_error("page channel: the message is too large");
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return make_error("page channel: the page is gone");
    if (batch_.size() + message.size() > kMaxQueuedBytes) {
      return make_error("page channel: the page is not reading its messages");
    }
    append_batch(batch_, channel, message);
    wake = !woken_;
    woken_ = true;
  }
  if (wake && wake_) wake_();
  return {};
}

std::vector<std::uint8_t> FrameQueue::take_batch() {
  std::lock_guard lock(mutex_);
  woken_ = false;
  std::vector<std::uint8_t> batch;
  batch.swap(batch_);
  return batch;
}

void FrameQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  batch_.clear();
  batch_.shrink_to_fit();
}

bool FrameQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The relay, in the private world of every frame. Page scripts cannot see this world, its
// way to the native side or its frame token; the origin it reports is its own frame's.
std::string ipc_relay_script(std::string_view post_function) {
  std::string script = R"JS((() => {
  const post = )JS";
  script += post_function;
  script += R"JS(;
  if (!post || window.__kestrinRelay) return;
  const doc = document;
  const random = new Uint32Array(4);
  crypto.getRandomValues(random);
  const token = Array.from(random, (n) => n.toString(16)).join('-');
  // A frame that relaxed document.domain can be scripted by other hosts of that domain.
  const origin = () => {
    const own = self.origin;
    if (own === 'null') return own;
    try {
      const host = new URL(own).hostname;
      if (host && doc.domain && doc.domain !== host) return 'null';
    } catch (e) {
      return 'null';
    }
    return own;
  };
  let pulling = false;
  const pull = () => {
    post({kind: 'pull', token}).then((text) => {
      // A text crosses into the page's world without a copy of its bytes.
      if (text) doc.dispatchEvent(new CustomEvent('kestrin-ipc-channel', {detail: String(text)}));
      pull();
    }, () => { pulling = false; });
  };
  doc.addEventListener('kestrin-ipc-call', (event) => {
    const call = event.detail;
    if (!call || typeof call !== 'object') return;
    const id = call.id;
    const answer = (text) => doc.dispatchEvent(new CustomEvent('kestrin-ipc-reply', {detail: {id, answer: text}}));
    if (call.channels && !pulling) {
      pulling = true;
      pull();
    }
    post({kind: 'invoke', token, origin: origin(), cmd: String(call.cmd), args: String(call.args)})
        .then((text) => answer(String(text)), (error) => answer('0' + String(error && error.message || error)));
  });
  window.addEventListener('pagehide', () => { post({kind: 'gone', token}).catch(() => {}); });
  window.__kestrinRelay = Object.freeze({
    event(detail) { doc.dispatchEvent(new CustomEvent('kestrin-ipc-event', {detail})); },
  });
})();
)JS";
  return script;
}

// As in an origin-keyed agent cluster, the setter is kept but ignores its value; the property
// cannot be defined again. The getter stays the engine's own. Ignoring beats refusing the
// document's calls: the engine does not say whether a domain was set (the getter reads the same
// after `document.domain = document.domain`), and the page keeps working. At document start it
// misses a frame's first empty document when the frame has a src or srcdoc, before its own
// document starts, where the page's own scripts could take the relaxing setter: the shell also
// runs it in every realm as the engine makes it (on WebKitGTK, through its web-process
// extension), and it leaves a lock already in place as it is.
const std::string& domain_lock_script() {
  static const std::string script = R"JS((() => {
  const own = Object.getOwnPropertyDescriptor(Document.prototype, 'domain');
  if (!own || !own.configurable) return;
  Object.defineProperty(Document.prototype, 'domain', {
    get: own.get,
    set: Object.getOwnPropertyDescriptor({set domain(value) {}}, 'domain').set,
    enumerable: own.enumerable,
    configurable: false,
  });
})();
)JS";
  return script;
}

// The page API, in the page's own world of every frame.
const std::string& page_api_script() {
  static const std::string script = R"JS((() => {
  if (window.__KESTRIN_SHELL__) return;
  const doc = document;
  const on = EventTarget.prototype.addEventListener;
  const fire = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const fromBase64 = Uint8Array.fromBase64 ? Uint8Array.fromBase64.bind(Uint8Array)
      : (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;

  class Channel {
    #id;
    constructor() {
      this.#id = nextChannel++;
      this.onmessage = null;
      channels.set(this.#id, this);
    }
    get id() { return this.#id; }
    toJSON() { return {__kestrinChannel: this.#id}; }
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let text;
      let withChannel = false;
      try {
        text = stringify(args === undefined ? {} : args, function (key, value) {
          if (this[key] instanceof Channel) withChannel = true;
          return value;
        });
      } catch (error) {
        reject(error);
        return;
      }
      const id = nextCall++;
      pending.set(id, {resolve, reject});
      fire.call(doc, new Custom('kestrin-ipc-call', {detail: {id, cmd: String(cmd), args: text, channels: withChannel}}));
    });
  }

  on.call(doc, 'kestrin-ipc-reply', (event) => {
    const reply = event.detail;
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    const answer = String(reply.answer);
    if (answer[0] !== '1') {
      call.reject(answer.slice(1));
      return;
    }
    try {
      call.resolve(parse(answer.slice(1)));
    } catch (error) {
      call.reject(String(error));
    }
  });

  on.call(doc, 'kestrin-ipc-channel', (event) => {
    if (typeof event.detail !== 'string') return;
    let batch;
    try {
      batch = fromBase64(event.detail).buffer;
    } catch (error) {
      return;
    }
    const view = new DataView(batch);
    let offset = 0;
    while (offset + 8 <= batch.byteLength) {
      const id = view.getUint32(offset, true);
      const length = view.getUint32(offset + 4, true);
      offset += 8;
      if (offset + length > batch.byteLength) break;
      const message = batch.slice(offset, offset + length);
      offset += length;
      const channel = channels.get(id);
      if (!channel || typeof channel.onmessage !== 'function') continue;
      try {
        channel.onmessage(message);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  });

  on.call(doc, 'kestrin-ipc-event', (event) => {
    const detail = event.detail;
    if (!detail || !Array.isArray(detail.ids)) return;
    let payload;
    try {
      payload = parse(detail.payload);
    } catch (error) {
      return;
    }
    for (const id of detail.ids) {
      const listener = listeners.get(id);
      if (!listener || listener.event !== detail.event) continue;
      try {
        listener.handler({event: detail.event, id, payload});
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  });

  async function unlisten(event, id) {
    listeners.delete(id);
    await invoke('plugin:event|unlisten', {event, eventId: id});
  }
  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', {event, handler: 0});
    listeners.set(id, {event, handler});
    return () => unlisten(event, id);
  }
  const emit = (event, payload) => invoke('plugin:event|emit', {event, payload});
  const emitTo = (target, event, payload) => invoke('plugin:event|emit_to', {target, event, payload});

  const api = Object.freeze({
    core: Object.freeze({invoke, Channel}),
    event: Object.freeze({listen, unlisten, emit, emitTo}),
  });
  Object.defineProperty(window, '__KESTRIN_SHELL__', {value: api, enumerable: false});
})();
)JS";
  return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::span<const std::uint64_t> handler_ids) {
  std::string script = "window.__kestrinRelay && window.__kestrinRelay.event({event:";
  json::append_string(script, event);
  script += ",payload:";
  json::append_string(script, payload_json);
  script += ",ids:[";
  for (std::size_t i = 0; i < handler_ids.size(); ++i) {
    if (i) script += ',';
    script += std::to_string(handler_ids[i]);
  }
  script += "]});";
  return script;
}

}  // namespace kestrin::shell
