// The two scripts that carry page calls to the native side.
//
// The message handler lives in an isolated script world, so the page's own
// scripts never see window.webkit.messageHandlers.sv. The relay below runs in
// that world, in the top frame only; the page reaches it through DOM events on
// its document. Event details are JSON strings because objects do not cross
// script worlds. Frames get neither script, so no frame can reach the handler.
#pragma once

namespace sv_platform::gtk {

inline constexpr const char* BRIDGE_WORLD = "selvarin-bridge";
inline constexpr const char* BRIDGE_HANDLER = "sv";

// Isolated world, top frame. Forwards {method, arg, url} to the handler, where
// `url` is this document's own address as this world sees it (the page cannot
// alter it here), so the native side can tell a stale document's call from the
// current one's. The handler answers with the result's JSON text, which goes
// back unparsed as "sv-bridge-reply" (parsing it keeps the members' order).
inline constexpr const char* RELAY_SCRIPT = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sv;
  if (!handler) return;
  const send = (id, body) => {
    body.id = id;
    document.dispatchEvent(new CustomEvent('sv-bridge-reply', { detail: JSON.stringify(body) }));
  };
  const text = (e) => (typeof e === 'string' ? e : (e && typeof e.message === 'string' ? e.message : String(e)));
  document.addEventListener('sv-bridge-call', (ev) => {
    if (typeof ev.detail !== 'string') return;
    let call;
    try { call = JSON.parse(ev.detail); } catch (e) { return; }
    if (!call || (typeof call.id !== 'number' && typeof call.id !== 'string')) return;
    const arg = call.arg == null ? {} : call.arg;
    if (typeof call.method !== 'string' || typeof arg !== 'object' || Array.isArray(arg)) {
      send(call.id, { ok: false, error: '잘못된 호출입니다' });
      return;
    }
    let sent;
    try {
      sent = handler.postMessage({ method: call.method, arg: JSON.stringify(arg), url: String(location.href) });
    } catch (e) {
      send(call.id, { ok: false, error: text(e) });
      return;
    }
    Promise.resolve(sent).then(
      (value) => (typeof value === 'string'
        ? send(call.id, { ok: true, value })
        : send(call.id, { ok: false, error: '응답을 읽을 수 없습니다' })),
      (err) => send(call.id, { ok: false, error: text(err) }));
  });
})();)JS";

// Page world, top frame: window.sv.api, one function per bridge method, each
// taking at most one object and returning a Promise of the result object.
inline constexpr const char* API_SCRIPT = R"JS((() => {
  const doc = document;
  const Event = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const pending = new Map();
  let next = 1;
  doc.addEventListener('sv-bridge-reply', (ev) => {
    if (typeof ev.detail !== 'string') return;
    let r;
    try { r = parse(ev.detail); } catch (e) { return; }
    const p = r && pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (!r.ok) { p.reject(new Error(String(r.error))); return; }
    let value;
    try { value = parse(r.value); } catch (e) { p.reject(new Error('응답을 읽을 수 없습니다')); return; }
    p.resolve(value);
  });
  const method = (name) => function (arg) {
    return new Promise((resolve, reject) => {
      if (arg != null && (typeof arg !== 'object' || Array.isArray(arg))) {
        reject(new TypeError('인자는 객체여야 합니다'));
        return;
      }
      let detail;
      const id = next++;
      try { detail = stringify({ id, method: name, arg: arg == null ? {} : arg }); } catch (e) { reject(e); return; }
      pending.set(id, { resolve, reject });
      doc.dispatchEvent(new Event('sv-bridge-call', { detail }));
    });
  };
  const api = {};
  for (const name of ['setup_server', 'setup_client', 'finish', 'retry', 'start_service_admin', 'agent_setup']) {
    api[name] = method(name);
  }
  window.sv = Object.freeze({ api: Object.freeze(api) });
})();)JS";

}  // namespace sv_platform::gtk
