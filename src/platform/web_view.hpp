// The web view in its window, and what its engine reports to the core.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace sv::platform {

// Completes one message from a page: either a result text, or a rejection
// message. May be called from any thread; only the first answer counts.
class BridgeReply {
public:
    virtual ~BridgeReply() = default;
    virtual void resolve(const std::string& result_json) = 0;
    virtual void reject(const std::string& message) = 0;
};

// Why the window could not be had, or lost its engine (below).
enum class WindowFailure;

// What the web engine reports to the core. Every call comes on the window's
// thread, from inside the engine's own event: nothing here may wait for the
// user (a dialog, a box) or start another program; the view's run_later and
// ask carry that past the event.
class WebViewClient {
public:
    virtual ~WebViewClient() = default;
    // A navigation committed; `url` is the new document's address as the engine reports it.
    virtual void committed(const std::string& url) = 0;
    // The address changed within the same document (history.pushState, a fragment).
    virtual void address_changed(const std::string& url) = 0;
    // A message from the top frame's start script: `body` as the page sent it, and the
    // sender document's address as the engine reports it ("" when it gave none).
    virtual void message(const std::string& sender_url, const std::string& body,
                         std::shared_ptr<BridgeReply> reply) = 0;
    // The page's process ended without being asked to.
    virtual void crashed() = 0;
    // The page's process does not respond (a long script, a busy PC). Not a
    // crash: the report repeats every few seconds for as long as it lasts.
    virtual void unresponsive() = 0;
    // The engine ended and could not be started again, for the reason `kind`:
    // the window stays, with no page in it.
    virtual void engine_lost(WindowFailure kind) = 0;
    // The user asks to close the window; true cancels the close.
    virtual bool closing() = 0;
    // The top frame is about to show `url` (a link, a redirect, a script, a new
    // window asked for): true lets it; false keeps the window as it is.
    // `user_action` when the engine tells that the user's own click or key
    // started it (not a script on its own, not a redirect of a load that was not).
    virtual bool may_navigate(const std::string& url, bool user_action) = 0;
    // A frame inside the page is about to show `url`; `user_initiated` when the
    // user asked for it (a click). True lets it; false leaves the frame as it is.
    virtual bool may_navigate_frame(const std::string& url, bool user_initiated) = 0;
    // A download of `url` asked for by the document showing. Refused, or saved
    // where the user chooses in a save dialog with these texts (never over a
    // file without the user's consent).
    struct SaveDialog {
        std::string title, accept, cancel;
    };
    virtual std::optional<SaveDialog> download(const std::string& url) = 0;
};

struct WebViewSettings {
    std::string title;
    int width = 1280, height = 840;
    int min_width = 900, min_height = 600;
    bool text_select = true;
    bool dev_tools = false;
    // 0xRRGGBB: the window's own background and the engine's, shown from the
    // window's first frame until the page is drawn.
    unsigned background_rgb = 0xffffff;
    // Runs at document start in the top frame of every document, in the page's own
    // script world. It reaches the native side by dispatching a "sv-bridge-call"
    // event on its document whose detail is the message text (holding a member
    // "id"); the answer comes back as a "sv-bridge-reply" event whose detail is the
    // JSON text {"id", "ok", "value" | "error"}, where "value" is the result text.
    std::string start_script;
};

// The web view in its top-level window: thin adapters over the engine; what is
// shown and who may call what is the core's business.
class WebView {
public:
    virtual ~WebView() = default;
    // On the window's thread only.
    virtual void load_url(const std::string& url) = 0;
    // Shows `html` as a document whose address is builtin_address().
    virtual void load_html(const std::string& html) = 0;
    // From any thread: `fn` runs on the window's thread, at once when called there.
    virtual void run_on_window_thread(std::function<void()> fn) = 0;
    // From any thread: `fn` runs on the window's thread after `delay_ms`, never
    // before the caller (or the engine's event it is in) has returned.
    virtual void run_later(int delay_ms, std::function<void()> fn) = 0;
    // On the window's thread: asks the user `question` in a box of the window's
    // with a yes and a no button and `title` as its caption, once the engine's
    // current event has returned; `answer` gets false for no and true
    // otherwise (a box closed without an answer, or one that cannot be
    // shown), on the window's thread. Not called when the window is gone first.
    virtual void ask(const std::string& title, const std::string& question, std::function<void(bool)> answer) = 0;
    // On the window's thread: shows `text` in the window in place of the page,
    // for good (the engine is gone).
    virtual void show_failure(const std::string& text) = 0;
    // From any thread; carried to the window's thread.
    virtual void show() = 0;
    virtual void restore() = 0;  // from minimised, brought to the front and focused
    virtual void minimize() = 0;
    virtual void hide() = 0;
    virtual void destroy() = 0;
    // Runs the event loop on the thread that created the view; `after` runs on
    // the window's thread once the loop runs (it must not block: the core
    // starts its own thread from there). Returns when the window is gone.
    virtual void run(std::function<void()> after) = 0;
};

// Why the window could not be had, or lost its engine; the core words it.
enum class WindowFailure {
    no_display,
    not_created,
    bridge_not_connected,
    wrong_thread,
    no_runtime,       // the web engine the window needs is not installed on this PC
    engine_failed,    // it is installed but would not start
    runtime_too_old,  // it is installed, but older than the one the window needs
    no_data_folder,   // the folder for the engine's browsing data cannot be had
};

struct WindowError : std::runtime_error {
    explicit WindowError(WindowFailure k) : std::runtime_error("window failure"), kind(k) {}
    WindowFailure kind;
};

// The address under which a page given as HTML text is shown: one that nothing
// can be loaded from, so a document there is always one the core handed over.
std::string builtin_address();

// Creates the window and its view (not yet running the loop), reporting to
// `client`. Throws WindowError.
std::shared_ptr<WebView> create_web_view(const WebViewSettings& settings, std::shared_ptr<WebViewClient> client);

// The origin of an address as the engine's own URL parser sees it
// (scheme://host[:port], lower case); "" when the address has none.
std::string url_origin(const std::string& url);

}  // namespace sv::platform
