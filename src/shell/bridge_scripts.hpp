#pragma once
// The page-side bridge, injected into the top frame of the app page only.
//
// The message handler lives in an isolated script world, so frames and page scripts cannot reach
// it directly; the page's `window.__QUELLORA__` (main world) talks to it through two DOM events
// whose details are plain strings ("id\nname\nargs" out; back, the id and then the answer, as two
// events one right after the other, so an answer of megabytes is never copied to join it to its id).
#include <string_view>

namespace quellora::shell::scripts {

inline constexpr const char* isolated_world = "quellora-bridge";
inline constexpr const char* handler_name = "quellora";
// A long answer comes in parts: its reply is "parts:<count>:<token>", and the isolated world asks
// for each part with the message "__answer_part\n<token> <index>" (words of the script below).
inline constexpr std::string_view long_answer = "parts:";
inline constexpr std::string_view answer_part_request = "__answer_part";

inline constexpr const char* isolated = R"JS((() => {
  if (location.protocol !== 'quellora:' || location.host !== 'app' || window.top !== window) return;
  const handler = window.webkit.messageHandlers.quellora;
  const answer = (id, text) => {
    document.dispatchEvent(new CustomEvent('__quellora_reply_to', { detail: id }));
    document.dispatchEvent(new CustomEvent('__quellora_reply', { detail: text }));
  };
  const failed = (id, error) =>
    answer(id, JSON.stringify({ ok: false, value: String((error && error.message) || error) }));
  // Parts are asked for one at a time, so other answers and events pass between them; the whole
  // is read by the page a task after it is joined.
  const takeParts = (id, count, token) => {
    const parts = [];
    const next = () => {
      if (parts.length === count) {
        const text = parts.join('');
        setTimeout(() => answer(id, text));
        return;
      }
      handler.postMessage('__answer_part\n' + token + ' ' + parts.length).then((part) => {
        const text = String(part);
        if (text === '') { failed(id, 'the answer was lost before the page took it'); return; }
        parts.push(text);
        next();
      }, (error) => failed(id, error));
    };
    next();
  };
  document.addEventListener('__quellora_request', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    if (cut < 0) return;
    const id = detail.slice(0, cut);
    handler.postMessage(detail.slice(cut + 1)).then((reply) => {
      const text = String(reply);
      const long = 'parts:';
      if (!text.startsWith(long)) { answer(id, text); return; }
      const [count, token] = text.slice(long.length).split(':');
      takeParts(id, Number(count), token);
    }, (error) => failed(id, error));
  });
})();)JS";

inline constexpr const char* main_world = R"JS((() => {
  if (location.protocol !== 'quellora:' || location.host !== 'app' || window.top !== window) return;
  let sequence = 0;
  const pending = new Map();
  const listeners = new Map();
  let replyTo = null;
  document.addEventListener('__quellora_reply_to', (event) => { replyTo = event.detail; });
  document.addEventListener('__quellora_reply', (event) => {
    const id = replyTo;
    replyTo = null;
    const detail = event.detail;
    if (typeof detail !== 'string' || typeof id !== 'string') return;
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    let answer;
    try { answer = JSON.parse(detail); } catch (e) { entry.reject(String(e)); return; }
    if (answer.ok) entry.resolve(answer.value); else entry.reject(answer.value);
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    let text;
    try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
    if (typeof text !== 'string') text = '{}';
    const id = String(++sequence);
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('__quellora_request', { detail: id + '\n' + String(cmd) + '\n' + text }));
  });
  const listen = async (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => handler(payload);
    listeners.get(event).add(entry);
    return () => { listeners.get(event).delete(entry); };
  };
  const deliver = (batch) => {
    for (const [event, text] of batch) {
      const set = listeners.get(event);
      if (!set || set.size === 0) continue;
      let payload;
      try { payload = JSON.parse(text); } catch (e) { continue; }
      for (const handler of [...set]) {
        try { handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  };
  const join = async (...parts) => {
    const kept = parts.map(String).filter((p) => p.length > 0);
    if (kept.length === 0) return '.';
    return kept.join('/').replace(/\/{2,}/g, '/').replace(/(.)\/$/, '$1');
  };
  const convertFileSrc = (path) =>
    'asset://localhost' + String(path).split('/').map(encodeURIComponent).join('/');
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest('[data-quellora-drag-region]')) return;
    if (event.target.closest('button, a, input, select, textarea, [data-quellora-no-drag]')) return;
    event.preventDefault();
    invoke(event.detail === 2 ? 'plugin:window|toggle_maximize' : 'plugin:window|start_dragging', {}).catch(() => {});
  });
  Object.defineProperty(window, '__QUELLORA__', {
    value: Object.freeze({
      invoke,
      listen,
      dialog: Object.freeze({
        open: (options) => invoke('plugin:dialog|open', options || {}),
        save: (options) => invoke('plugin:dialog|save', options || {}),
      }),
      path: Object.freeze({ join }),
      convertFileSrc,
      __deliver: deliver,
    }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

}  // namespace quellora::shell::scripts
