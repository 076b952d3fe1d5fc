// Injected into the page at document start: the page's only way to the backend.
// window.tovu.invoke(cmd, args) -> Promise of the command's JSON result (rejects with a string);
// window.tovu.listen(event, handler) -> Promise settled once the handler is registered; the handler
// gets {event, payload}.
// window.tovu.session -> what the previous window showed: {log: [{at, text}], logOpen}.
// window.tovu.remember(note) -> keeps {log: {at, text}} or {logOpen} for the next window.
((session) => {
  'use strict';
  if (window.tovu) return;
  const handlers = window.webkit.messageHandlers;
  const listeners = new Map();

  const invoke = (cmd, args) => new Promise((resolve) => {
    const message = JSON.stringify({cmd: String(cmd), args: args === undefined ? {} : args});
    resolve(handlers.tovuInvoke.postMessage(message));
  }).then((text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  }, (err) => {
    // Arguments that cannot become JSON, or a lost reply: still a string, as every rejection is.
    throw String(err && err.message !== undefined ? err.message : err);
  });

  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a function');
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(() => { listeners.get(name).delete(handler); });
  };

  // The backend calls this through script evaluation; a throwing handler must not stop the others.
  // `at`: when the backend sent it (ms since the epoch), so a log line keeps its own time.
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

  const remember = (note) => {
    try {
      handlers.tovuKeep.postMessage(JSON.stringify(note));
    } catch (_) {
      // Only the next window would miss it.
    }
  };

  // Asks the window to have a screen reader say text, once. Absent when the window does not
  // announce (TOVU_NO_ANNOUNCE): the page then leaves all telling to its live region.
  const say = handlers.tovuSay ? (text) => {
    try {
      handlers.tovuSay.postMessage(String(text));
    } catch (_) {
      // Nothing said: the page's own live region still holds the news.
    }
  } : undefined;

  Object.defineProperty(window, '__tovuDeliver', {value: deliver});
  Object.defineProperty(window, 'tovu', {
    value: Object.freeze({invoke, listen, remember, say, session: session === null ? null : Object.freeze(session)}),
    enumerable: true,
  });

  // Events wait in the backend until the page's own start-up code (which runs on DOMContentLoaded,
  // after this listener) has had its turn to register its listeners.
  const ready = () => handlers.tovuReady.postMessage(null);
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => setTimeout(ready, 0), {once: true});
  } else {
    setTimeout(ready, 0);
  }
})(__TOVU_SESSION__);
