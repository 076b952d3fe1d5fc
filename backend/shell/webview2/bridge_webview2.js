// Injected into the page at document start on WebView2: the page's only way to the backend, with
// the same API as bridge.js (invoke, listen, remember, session). chrome.webview.postMessage has no
// reply, so calls carry an id and the window answers with a message of its own.
//   page -> window: {t: 'invoke', id, call: '<JSON text of {cmd, args}>'} | {t: 'ready'}
//                   | {t: 'keep', note} | {t: 'background', value}
//   window -> page: {t: 'reply', id, reply: {ok, value | error}} | {t: 'event', event, payload, at}
((session) => {
  'use strict';
  if (window.tovu || !window.chrome || !window.chrome.webview) return;
  const webview = window.chrome.webview;
  const listeners = new Map();
  const owed = new Map();
  let nextId = 0;
  const post = (message) => webview.postMessage(JSON.stringify(message));

  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = ++nextId;
    const call = JSON.stringify({cmd: String(cmd), args: args === undefined ? {} : args});
    owed.set(id, {resolve, reject});
    try {
      post({t: 'invoke', id, call});
    } catch (err) {
      owed.delete(id);
      reject(err);
    }
  }).then((reply) => {
    if (reply.ok) return reply.value;
    throw reply.error;
  }, (err) => {
    // Still a string, as every rejection is.
    throw String(err && err.message !== undefined ? err.message : err);
  });

  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a function');
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(() => { listeners.get(name).delete(handler); });
  };

  // A throwing handler must not stop the others.
  const deliver = (event, payload, at) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(Number.isFinite(at) ? {event, payload, at} : {event, payload});
      } catch (e) {
        console.error(e);
      }
    }
  };

  webview.addEventListener('message', (e) => {
    let m;
    try {
      m = typeof e.data === 'string' ? JSON.parse(e.data) : null;
    } catch (_) {
      return;
    }
    if (!m) return;
    if (m.t === 'event') {
      deliver(m.event, m.payload, m.at);
    } else if (m.t === 'reply' && owed.has(m.id)) {
      owed.get(m.id).resolve(m.reply);
      owed.delete(m.id);
    }
  });

  const remember = (note) => {
    try {
      post({t: 'keep', note});
    } catch (_) {
      // Only the next window would miss it.
    }
  };

  // The next window starts in the page's colour: tell it now and whenever the theme changes it.
  let background = '';
  const tellBackground = () => {
    if (!document.body) return;
    const value = getComputedStyle(document.body).backgroundColor;
    if (value && value !== background) {
      background = value;
      post({t: 'background', value});
    }
  };

  // WebView2's engine speaks the page's live regions itself: nothing for the window to say.
  const say = () => {};

  Object.defineProperty(window, 'tovu', {
    value: Object.freeze({invoke, listen, remember, say, session: session === null ? null : Object.freeze(session)}),
    enumerable: true,
  });

  // Events wait in the window until the page's own start-up code (DOMContentLoaded, after this
  // listener) has registered its listeners.
  const ready = () => {
    post({t: 'ready'});
    tellBackground();
    new MutationObserver(tellBackground).observe(document.documentElement,
        {attributes: true, attributeFilter: ['class', 'style', 'data-theme']});
    if (window.matchMedia) {
      window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', tellBackground);
    }
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => setTimeout(ready, 0), {once: true});
  } else {
    setTimeout(ready, 0);
  }
})(__TOVU_SESSION__);
