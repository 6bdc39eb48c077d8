// The relay between the page-side script and the native side under WebView2.
//
// Added at document creation before the core's start script. It acts in the top
// frame only (the runtime runs such scripts in every frame) and carries only
// the call's text and a number of its own for routing the answer: no texts,
// no policy; judging the call is the core's job.
//
// The wire format (what a fake runtime sends and reads):
// - page to native, through window.chrome.webview.postMessage, a string:
//     "<n>:<call text>"   n: the relay's decimal number for this call (at most
//                         16 digits),
//                         call text: the start script's "sv-bridge-call" detail;
//   the native side reads it with TryGetWebMessageAsString, and the sender
//   document's address with get_Source.
// - native to page, through PostWebMessageAsJson, an object:
//     {"n":<n>,"ok":true,"value":"<result text>"}  or
//     {"n":<n>,"ok":false,"error":"<message>"}
//   which the relay hands to the start script as its "sv-bridge-reply" detail
//   {"id", "ok", "value" | "error"}, with the call's own id.
#pragma once

namespace sv::platform::win {

inline constexpr const char* RELAY_SCRIPT = R"JS((() => {
  if (window !== window.top) return;
  const wv = window.chrome && window.chrome.webview;
  if (!wv) return;
  const doc = document;
  const Ev = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const post = wv.postMessage.bind(wv);
  const calls = new Map();
  // Numbers start at random, so that an answer overtaken by a navigation
  // cannot match a call of the next document.
  let next = 1 + Math.floor(Math.random() * 1e12);
  const send = (id, body) => {
    body.id = id;
    doc.dispatchEvent(new Ev('sv-bridge-reply', { detail: stringify(body) }));
  };
  const text = (e) => (typeof e === 'string' ? e : (e && typeof e.message === 'string' ? e.message : String(e)));
  doc.addEventListener('sv-bridge-call', (ev) => {
    if (typeof ev.detail !== 'string') return;
    let id;
    try { id = parse(ev.detail).id; } catch (e) { return; }
    if (typeof id !== 'number' && typeof id !== 'string') return;
    const n = next++;
    calls.set(n, id);
    try {
      post(n + ':' + ev.detail);
    } catch (e) {
      calls.delete(n);
      send(id, { ok: false, error: text(e) });
    }
  });
  wv.addEventListener('message', (ev) => {
    const r = ev.data;
    if (!r || typeof r !== 'object' || !calls.has(r.n)) return;
    const id = calls.get(r.n);
    calls.delete(r.n);
    send(id, r.ok === true ? { ok: true, value: r.value } : { ok: false, error: r.error });
  });
})();)JS";

// Without text selection (WebViewSettings::text_select false), in every frame.
inline constexpr const char* NO_SELECT_SCRIPT = R"JS((() => {
  const add = () => {
    const style = document.createElement('style');
    style.textContent = '* { -webkit-user-select: none; user-select: none; }';
    (document.head || document.documentElement).appendChild(style);
  };
  if (document.documentElement) add(); else document.addEventListener('DOMContentLoaded', add);
})();)JS";

}  // namespace sv::platform::win
