#include "page_glue.hpp"

namespace tamberlow::window_shell {

// Answers arrive as text: "1" and the result's JSON, or "0" and the failure value's JSON; the
// page parses them itself, which is far cheaper than building the value in the UI process.
// Batches of events and channel messages arrive as one JSON text per frame.
const std::string_view kPageGlue = R"js((function () {
  'use strict';
  if (window !== window.top) {
    // The interface never runs inside a frame: WebKit does not apply frame-ancestors to
    // documents of a custom scheme, so the document stops here before its scripts load.
    if (location.protocol === 'tamberlow:') window.stop();
    return;
  }
  if (window.__shell) return;
  const handler = window.webkit.messageHandlers.ipc;
  let receiver = null;
  const backlog = [];
  const answer = (text) => ({ ok: text.charCodeAt(0) === 49, body: text.slice(1) });
  const shell = {
    invoke(name, payloadText) {
      return handler.postMessage({ n: String(name), p: String(payloadText) }).then(answer);
    },
    // calls: [[name, payloadText], ...]; answers in the same order, once all have come.
    invokeAll(calls) {
      const pairs = calls.map(([n, p]) => [String(n), String(p)]);
      return handler.postMessage({ b: JSON.stringify(pairs) }).then((text) => {
        if (text.charCodeAt(0) === 48) {
          const failed = answer(text);
          return pairs.map(() => failed);
        }
        return JSON.parse(text).map(answer);
      });
    },
    // Calls the shell repeats on its own timer: `id` is a channel of the page's, which hears
    // null when the call's answer differs from the one before (the first answer too).
    watch(id, name, payloadText, visibleMs, hiddenMs) {
      const op = ['add', Number(id), String(name), String(payloadText), Number(visibleMs), Number(hiddenMs)];
      return handler.postMessage({ w: JSON.stringify(op) }).then(answer);
    },
    unwatch(id) {
      return handler.postMessage({ w: JSON.stringify(['remove', Number(id)]) }).then(answer);
    },
    watchVisible(visible) {
      return handler.postMessage({ w: JSON.stringify(['visible', Boolean(visible)]) }).then(answer);
    },
    invokeBytes(name, bytes) {
      return fetch('ipc://localhost/' + encodeURIComponent(name), { method: 'POST', body: bytes })
        .then((r) => r.text())
        .then(answer);
    },
    receive(fn) {
      receiver = fn;
      while (backlog.length) fn(backlog.shift());
    },
    deliver(batchText) {
      const batch = JSON.parse(batchText);
      if (receiver) receiver(batch);
      else if (backlog.push(batch) > 64) backlog.shift();
    },
  };
  Object.defineProperty(window, '__shell', { value: Object.freeze(shell) });
})();
)js";

}  // namespace tamberlow::window_shell
