// The main window as the start flow, the bridge and the tray see it, and the
// part of it that is the same for every web engine: which document is showing,
// which calls are the current document's, the page-side script, bringing the
// page back when its process dies, asking the user about a page that does not
// respond, and what the window says when its engine is gone. A backend only
// loads, injects, relays messages and reports commits, crashes and hangs
// (sv::platform::WebView).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "documents.hpp"
#include "names.hpp"
#include "web_view.hpp"

namespace sv::core {

// What a page asked through window.sv.api: the method, its one argument as JSON
// text ("{}" when none), the address of the document that asked, and which
// built-in page that document is (other when it is not one the window was given
// as HTML).
struct BridgeCall {
    std::string method;
    std::string arg_json;
    std::string page_url;
    Document page = Document::other;
};

using BridgeReply = sv::platform::BridgeReply;
using BridgeHandler = std::function<void(BridgeCall, std::shared_ptr<BridgeReply>)>;

struct WindowSettings {
    std::string title;
    std::string first_url;   // either this ...
    std::string first_html;  // ... or this, never both
    Document first_page = Document::other;  // which built-in page first_html is
    int width = 1280, height = 840;
    int min_width = 900, min_height = 600;
    bool text_select = true;
    bool dev_tools = false;
    // What the window shows, as 0xRRGGBB, until the page is drawn.
    unsigned background_rgb = 0xffffff;
    // The names window.sv.api offers.
    std::vector<std::string> bridge_methods;
    // Which addresses the window shows itself, besides its built-in pages and
    // the addresses it is told to open: a page may move only there. Other http(s)
    // addresses the user followed open in the user's browser (a few times a
    // minute at most), anything else nowhere. Downloads are
    // offered only from a page shown this way. Unset: nothing else is shown.
    std::function<bool(const std::string& url)> shows;
    // Told the text the window shows once its web engine ended and could not
    // be started again (on the window's thread): where else that is recorded.
    std::function<void(const std::string& message)> on_engine_lost;
};

// Every operation may be called from any thread; it is carried to the window's own.
class Window {
public:
    virtual ~Window() = default;
    virtual void open(const std::string& url) = 0;
    // Shows a built-in page; `page` says which one.
    virtual void load_html(const std::string& html, Document page) = 0;
    virtual void show() = 0;
    virtual void restore() = 0;
    virtual void minimize() = 0;
    virtual void hide() = 0;
    virtual void destroy() = 0;
    // The handler returns true to cancel the close.
    virtual void on_closing(std::function<bool()> handler) = 0;
    // Every call the showing document makes through window.sv.api reaches
    // `handler` on the window's thread; the handler must not block.
    virtual void set_bridge(BridgeHandler handler) = 0;
    // Runs the event loop; `after` starts on a background thread once it runs.
    virtual void run(std::function<void()> after) = 0;
};

// The page-side script that defines window.sv.api with one function per name.
std::string page_script(const std::vector<std::string>& methods);

// The origin of an address (the engine's parser); "" when it has none.
std::string origin_of(const std::string& url);

// A window over the platform's web view. Throws DesktopError when it cannot be had.
std::unique_ptr<Window> create_window(const WindowSettings& settings);

namespace detail {

// The engine-independent window over a given view factory, for tests that put
// a fake view in.
using ViewFactory = std::function<std::shared_ptr<sv::platform::WebView>(
    const sv::platform::WebViewSettings&, std::shared_ptr<sv::platform::WebViewClient>)>;
std::unique_ptr<Window> create_window(const WindowSettings& settings, const ViewFactory& make_view,
                                      const std::string& builtin_address,
                                      std::function<std::chrono::steady_clock::time_point()> now = {},
                                      std::function<bool(const std::string&)> open_outside = {});

}  // namespace detail

}  // namespace sv::core
