// The page IPC's relay, in a private script world of every frame. Page scripts cannot see this
// world, its way to the native side or its frame token; the origin it reports is its own
// frame's. The program puts its way to the native side where the marker stands: an expression
// for a function that posts a message object and returns a promise of the reply, or a false
// value when the frame has none.
(() => {
  const post = __KESTRIN_POST__;
  if (!post || window.__kestrinRelay) return;
  const doc = document;
  const random = new Uint32Array(4);
  crypto.getRandomValues(random);
  const token = Array.from(random, (n) => n.toString(16)).join('-');
  // Set in this world by the program's web-process extension, which then hands this frame's
  // channel messages to the page as buffers; without it they come back as the text answers of
  // a waiting message.
  const frame = Number.isSafeInteger(window.__kestrinFrame) ? window.__kestrinFrame : 0;
  // A frame that relaxed document.domain can be scripted by other hosts of that domain. The
  // document's origin itself stays as it is for its life.
  const own = self.origin;
  let host = '';
  try {
    host = own === 'null' ? '' : new URL(own).hostname;
  } catch (e) {
    host = null;
  }
  const origin = () => {
    if (own === 'null' || host === null) return 'null';
    if (host && doc.domain && doc.domain !== host) return 'null';
    return own;
  };
  let pulling = false;
  const pull = () => {
    post({kind: 'pull', token, frame}).then((text) => {
      if (frame) return;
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
    token,
    origin,
    event(detail) { doc.dispatchEvent(new CustomEvent('kestrin-ipc-event', {detail})); },
  });
})();
