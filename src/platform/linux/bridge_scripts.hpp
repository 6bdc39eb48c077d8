// The relay that carries page calls to the native side.
//
// The message handler lives in an isolated script world, so the page's own
// scripts never see window.webkit.messageHandlers.sv. The relay below runs in
// that world, in the top frame only; the page-side script reaches it through
// DOM events on its document (see WebViewSettings::start_script). Event details
// are JSON strings because objects do not cross script worlds. Frames get
// neither script, so no frame can reach the handler.
#pragma once

namespace sv::platform::gtk {

inline constexpr const char* BRIDGE_WORLD = "selvarin-bridge";
inline constexpr const char* BRIDGE_HANDLER = "sv";

// Isolated world, top frame. Forwards {body, url} to the handler, where `body`
// is the call's text as the page sent it and `url` this document's own address
// as this world sees it (the page cannot alter it here), so the native side can
// tell a stale document's call from the current one's. The relay reads only the
// call's id, to route the answer; judging the call is the native side's job.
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
    let id;
    try { id = JSON.parse(ev.detail).id; } catch (e) { return; }
    if (typeof id !== 'number' && typeof id !== 'string') return;
    let sent;
    try {
      sent = handler.postMessage({ body: ev.detail, url: String(location.href) });
    } catch (e) {
      send(id, { ok: false, error: text(e) });
      return;
    }
    Promise.resolve(sent).then((value) => send(id, { ok: true, value }), (err) => send(id, { ok: false, error: text(err) }));
  });
})();)JS";

}  // namespace sv::platform::gtk
