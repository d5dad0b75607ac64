// The page API, window.__KESTRIN_SHELL__, in the page's own world of every frame.
(() => {
  if (window.__KESTRIN_SHELL__) return;
  const doc = document;
  const on = EventTarget.prototype.addEventListener;
  const fire = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const fromBase64 = Uint8Array.fromBase64 ? Uint8Array.fromBase64.bind(Uint8Array)
      : (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  // Set in this realm by the program's web-process extension before any of the page's scripts:
  // calls then go straight to the program, which reads the frame's origin in the relay's world.
  const direct = typeof window.__kestrinInvoke === 'function' ? window.__kestrinInvoke : null;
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
      // A call that passes a channel goes through the relay, which then opens the frame's way
      // for channel messages.
      if (direct && !withChannel) {
        direct(id, String(cmd), text);
        return;
      }
      fire.call(doc, new Custom('kestrin-ipc-call', {detail: {id, cmd: String(cmd), args: text, channels: withChannel}}));
    });
  }

  // The answer text: "1" and the JSON value, or "0" and the rejection.
  const settle = (id, text) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const answer = String(text);
    if (answer[0] !== '1') {
      call.reject(answer.slice(1));
      return;
    }
    try {
      call.resolve(parse(answer.slice(1)));
    } catch (error) {
      call.reject(String(error));
    }
  };
  Object.defineProperty(window, '__kestrinAnswer', {value: settle});
  on.call(doc, 'kestrin-ipc-reply', (event) => {
    const reply = event.detail;
    if (reply) settle(reply.id, reply.answer);
  });

  const receive = (id, message) => {
    const channel = channels.get(id);
    if (!channel || typeof channel.onmessage !== 'function') return;
    try {
      channel.onmessage(message);
    } catch (error) {
      setTimeout(() => { throw error; });
    }
  };

  // The program's web-process extension hands over each message as a buffer of its own:
  // [channel id, buffer, channel id, buffer, ...].
  Object.defineProperty(window, '__kestrinChannelInbox', {
    value: (messages) => {
      for (let at = 0; at + 1 < messages.length; at += 2) receive(messages[at], messages[at + 1]);
    },
  });

  // Without the extension, a batch comes as base64 text: for each message, its channel id and
  // length (u32 little-endian each), then its bytes.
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
      receive(id, message);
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
