// The desktop bridge: runs at the start of every document of the main window and gives the web
// application `window.__KESTRIN_DESKTOP__`.
(() => {
  if (window.__KESTRIN_DESKTOP__) return;

  const NOT_READY = 'desktop bridge not ready';
  const shell = () => window.__KESTRIN_SHELL__;
  const core = () => {
    const api = shell();
    return api && api.core;
  };
  const inv = (command, args) => {
    const c = core();
    if (!c || typeof c.invoke !== 'function') return Promise.reject(new Error(NOT_READY));
    return c.invoke(command, args || {});
  };
  const quiet = (command, args) => {
    inv(command, args).catch(() => {});
  };
  const text = (value) => (value ? String(value) : '');
  const subscribe = (name, pick) => (callback) => {
    const listener = (event) => {
      const value = pick(event.detail);
      if (value !== undefined) callback(value);
    };
    window.addEventListener(name, listener);
    return () => window.removeEventListener(name, listener);
  };

  const bytesOf = (data) => {
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer);
    if (Array.isArray(data)) return Uint8Array.from(data);
    return null;
  };

  const startCapture = (o, h) => {
    const handlers = h || {};
    const c = core();
    if (!c || typeof c.invoke !== 'function' || typeof c.Channel !== 'function') {
      return Promise.reject(new Error(NOT_READY));
    }
    const options = o || {};
    const channel = new c.Channel();
    channel.onmessage = (data) => {
      try {
        const u = bytesOf(data);
        if (!u || u.length === 0) return;
        if (u[0] === 1) {
          if (!handlers.video) return;
          const view = new DataView(u.buffer, u.byteOffset, u.byteLength);
          handlers.video((u[1] & 1) === 1, Number(view.getBigUint64(2, true)), u.subarray(10));
        } else if (u[0] === 2) {
          if (!handlers.audio) return;
          handlers.audio(new Float32Array(u.slice(1).buffer));
        } else if (u[0] === 3) {
          if (!handlers.event) return;
          handlers.event(JSON.parse(new TextDecoder().decode(u.subarray(1))));
        }
      } catch (e) {
        // A message that cannot be read is dropped; the next one is handled as usual.
      }
    };
    return c.invoke('capture_start', {
      args: {
        id: String(options.id),
        tierH: options.tierH | 0,
        fps: options.fps | 0,
        bitrate: options.bitrate | 0,
        audio: !!options.audio,
      },
      onData: channel,
    });
  };

  const desktop = {
    isDesktop: true,
    info: () => inv('desktop_info'),
    set: (o) => inv('desktop_set', { args: o || {} }),
    setPtt: (enabled, code) => inv('set_ptt', { enabled: !!enabled, code: text(code) }),
    onPtt: subscribe('kestrin-ptt', (detail) => !!(detail && detail.down)),
    setKeys: (mute, deafen) => inv('set_keys', { mute: text(mute), deafen: text(deafen) }),
    onKey: subscribe('kestrin-key', (detail) => (detail && detail.what ? detail.what : undefined)),
    notify: (title, body) => inv('notify', { title: text(title), body: text(body) }),
    popup: (item) => {
      const i = item || {};
      return inv('toast_push', {
        item: {
          tag: text(i.tag),
          title: text(i.title),
          body: text(i.body),
          avatar: text(i.avatar),
          color: text(i.color),
          ttl: i.ttl | 0,
        },
      });
    },
    onPopupClick: subscribe('kestrin-popup-click', (detail) => text(detail && detail.tag)),
    capture: {
      sources: () => inv('capture_sources'),
      thumbs: (ids) => inv('capture_thumbs', { ids: ids || [] }),
      start: startCapture,
      stop: () => inv('capture_stop'),
      key: () => inv('capture_key'),
    },
    setFullscreen: (on) => inv('set_fullscreen', { on: !!on }),
  };
  window.__KESTRIN_DESKTOP__ = desktop;

  // Native capture exists on the platform this build captures on; elsewhere the web
  // application uses the browser's own.
  if (!/Linux/i.test(navigator.userAgent || '')) delete desktop.capture;

  // Element full screen, laid over the page while the native window goes full screen: the
  // engine's own full screen shows a bubble that cannot be hidden.
  try {
    const FULL_STYLE =
      ';position:fixed!important;inset:0!important;width:100vw!important;height:100vh!important;' +
      'max-width:none!important;max-height:none!important;margin:0!important;border:0!important;' +
      'border-radius:0!important;overflow:hidden!important;z-index:2147483000!important;' +
      'transform:none!important;background:#000';
    let current = null;
    let saved = null;
    let timer = 0;

    const changed = (el) => {
      try {
        el.dispatchEvent(new Event('fullscreenchange', { bubbles: true }));
        if (!el.isConnected) document.dispatchEvent(new Event('fullscreenchange'));
      } catch (e) {
        // nothing to tell
      }
    };
    const restore = (el, name, value) => {
      if (value === null) el.removeAttribute(name);
      else el.setAttribute(name, value);
    };
    const exit = () => {
      const el = current;
      if (!el) return;
      current = null;
      clearInterval(timer);
      timer = 0;
      try {
        if (el.matches(':popover-open')) el.hidePopover();
      } catch (e) {
        // not a popover
      }
      restore(el, 'style', saved.style);
      restore(el, 'popover', saved.popover);
      el.classList.remove('tfs');
      quiet('set_fullscreen', { on: false });
      changed(el);
    };
    const enter = (el) => {
      if (current === el) return;
      if (current) exit();
      saved = { style: el.getAttribute('style'), popover: el.getAttribute('popover') };
      el.classList.add('tfs');
      el.setAttribute('style', (el.getAttribute('style') || '') + FULL_STYLE);
      try {
        el.setAttribute('popover', 'manual');
        el.showPopover();
      } catch (e) {
        // the fixed position alone covers the page
      }
      current = el;
      quiet('set_fullscreen', { on: true });
      changed(el);
      timer = setInterval(() => {
        if (!current || !current.isConnected) exit();
      }, 500);
    };

    const request = function () {
      enter(this);
      return Promise.resolve();
    };
    Element.prototype.requestFullscreen = request;
    Element.prototype.webkitRequestFullscreen = request;
    const leave = () => {
      if (!current) return Promise.reject(new TypeError('Document not active'));
      exit();
      return Promise.resolve();
    };
    Document.prototype.exitFullscreen = leave;
    Document.prototype.webkitExitFullscreen = leave;
    const element = { configurable: true, get: () => current };
    Object.defineProperty(Document.prototype, 'fullscreenElement', element);
    Object.defineProperty(Document.prototype, 'webkitFullscreenElement', element);
    Object.defineProperty(Document.prototype, 'fullscreenEnabled', {
      configurable: true,
      get: () => true,
    });

    window.addEventListener(
      'keydown',
      (event) => {
        if (!current || event.key !== 'Escape') return;
        event.preventDefault();
        event.stopImmediatePropagation();
        exit();
      },
      true,
    );
    window.addEventListener('pagehide', () => {
      if (!current) return;
      current = null;
      clearInterval(timer);
      timer = 0;
      quiet('set_fullscreen', { on: false });
    });
  } catch (e) {
    // the page keeps the engine's full screen
  }

  // The page leaves its 3D view: the web view gives its graphics memory back.
  try {
    window.addEventListener('kestrin-trim', () => quiet('trim_memory'));
  } catch (e) {
    // no trim
  }

  // Whether a call is live, from the page's WebRTC connections.
  try {
    const live = new Set();
    let reported = false;
    const report = () => {
      const now = live.size > 0;
      if (now === reported) return;
      reported = now;
      quiet('set_in_call', { on: now });
    };
    const wrap = (name) => {
      const Native = window[name];
      if (typeof Native !== 'function' || Native.__kestrin) return;
      const Wrapped = function (config, constraints) {
        const pc = new Native(config, constraints);
        pc.addEventListener('connectionstatechange', () => {
          const state = pc.connectionState;
          if (state === 'connecting' || state === 'connected' || state === 'disconnected') {
            live.add(pc);
          } else {
            live.delete(pc);
          }
          report();
        });
        const close = pc.close;
        pc.close = function (...args) {
          live.delete(pc);
          report();
          return close.apply(this, args);
        };
        return pc;
      };
      Wrapped.prototype = Native.prototype;
      if (typeof Native.generateCertificate === 'function') {
        Wrapped.generateCertificate = Native.generateCertificate.bind(Native);
      }
      Wrapped.__kestrin = true;
      window[name] = Wrapped;
    };
    wrap('RTCPeerConnection');
    if (window.webkitRTCPeerConnection) wrap('webkitRTCPeerConnection');
    window.addEventListener('pagehide', () => {
      live.clear();
      report();
    });
  } catch (e) {
    // the shell hears of no calls
  }

  // A banner while the computer is offline; local pages have their own look.
  const local = location.protocol === 'kestrin-app:' || location.hostname === 'localhost';
  let banner = null;
  const showBanner = (on) => {
    if (local) return;
    if (!document.body) {
      document.addEventListener('DOMContentLoaded', () => showBanner(on), { once: true });
      return;
    }
    if (!banner) {
      banner = document.createElement('div');
      banner.textContent = 'Connection lost. Reconnecting...';
      banner.setAttribute(
        'style',
        'position:fixed;top:0;left:0;right:0;z-index:2147483647;background:#121826;color:#ffd36a;' +
          'border-bottom:1px solid #222b3f;font:600 13px Inter,system-ui,sans-serif;' +
          'text-align:center;padding:6px 10px;display:none',
      );
      document.body.appendChild(banner);
    }
    banner.style.display = on ? 'block' : 'none';
  };
  window.addEventListener('offline', () => showBanner(true));
  window.addEventListener('online', () => showBanner(false));
  if (navigator.onLine === false) showBanner(true);
})();
