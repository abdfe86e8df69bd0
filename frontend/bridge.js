// The page's one door to the native side: window.orvantix.invoke(name, args) and
// .listen(event, handler).
// The window shell injects this script at document start; page tests run the same file over a
// stand-in transport. Page -> native: one JSON text per call through the "orvantix" message
// handler. Native -> page: window.__orvantixDeliver(message), one message at a time in the order
// the native side produced them: {kind: "reply", id, ok, value | error} or
// {kind: "event", event, payload}.
(() => {
  'use strict';
  if (window.orvantix) return;
  const pending = new Map();
  const listeners = new Map();
  // Each page load numbers its calls from a random start of its own. An answer to an earlier
  // load's call then matches no call of this load: the shell drops most of those itself, but a
  // delivery already on its way when the page reloads runs in whatever page is there by then.
  let nextId = 1 + crypto.getRandomValues(new Uint32Array(1))[0] * 1024;

  function transport() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers.orvantix;
  }

  function invoke(name, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        transport().postMessage(JSON.stringify({ id, cmd: String(name), args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  // Several handlers may listen to one event; each gets the payload (null when it has none).
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
    return () => {
      const list = listeners.get(event) || [];
      const at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    };
  }

  function deliver(message) {
    if (!message || typeof message !== 'object') return;
    if (message.kind === 'reply') {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value);
      else call.reject(message.error);
    } else if (message.kind === 'event') {
      for (const handler of (listeners.get(message.event) || []).slice()) {
        try {
          handler(message.payload === undefined ? null : message.payload);
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  const frozen = { configurable: false, enumerable: false, writable: false };
  const door = Object.freeze({ invoke, listen });
  Object.defineProperty(window, 'orvantix', { ...frozen, value: door });
  Object.defineProperty(window, '__orvantixDeliver', { ...frozen, value: deliver });
})();
