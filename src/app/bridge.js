// The page's only way to the program: window.quillfen (the contract is documented in bridge.h).
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillfen;
  if (!handler || window.top !== window) return;
  const post = handler.postMessage.bind(handler);
  const subscribers = new Map();

  function call(name, ...args) {
    let message;
    try {
      message = JSON.stringify({ name: String(name), args });
    } catch (e) {
      return Promise.reject(new Error(String(name) + ": arguments are not JSON"));
    }
    return post(message).then((reply) => {
      const r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, "error")) throw new Error(r.error);
      return r.ok;
    });
  }

  function on(name, fn) {
    if (typeof fn !== "function") throw new TypeError("quillfen.on: not a function");
    const name_ = String(name);
    if (!subscribers.has(name_)) subscribers.set(name_, []);
    subscribers.get(name_).push(fn);
  }

  // Called by the program; one subscriber's failure must not keep the event from the others.
  function emit(name, payload) {
    for (const fn of subscribers.get(name) || []) {
      try {
        fn(payload);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }

  Object.defineProperty(window, "quillfen", {
    value: Object.freeze({ call, on }),
    enumerable: true,
  });
  Object.defineProperty(window, "__quillfenEmit", { value: emit });
})();
