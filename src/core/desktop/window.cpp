#include "window.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "console.hpp"
#include "desktop.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "names.hpp"
#include "sv_text.hpp"
#include "texts.hpp"
#include "thread.hpp"
#include "web_view.hpp"

namespace sv::core {
namespace {

using json = nlohmann::ordered_json;

// A missing or outdated web engine comes with where to get it.
DesktopError window_error(sv::platform::WindowFailure kind) {
    const bool install = kind == sv::platform::WindowFailure::no_runtime ||
                         kind == sv::platform::WindowFailure::runtime_too_old;
    return DesktopError(texts::window_failure(kind), install ? names::RUNTIME_DOWNLOAD : "");
}

// The page world's half of the bridge. Built-ins are taken into locals first, so
// a page script that replaces them later cannot see or change the calls.
constexpr const char* PAGE_SCRIPT = R"JS((() => {
  const doc = document;
  const Event = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const isArray = Array.isArray;
  const freeze = Object.freeze;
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
    try {
      if (typeof r.value !== 'string') throw 0;
      value = parse(r.value);
    } catch (e) { p.reject(new Error(@UNREADABLE@)); return; }
    p.resolve(value);
  });
  const method = (name) => function (arg) {
    return new Promise((resolve, reject) => {
      if (arg != null && (typeof arg !== 'object' || isArray(arg))) {
        reject(new TypeError(@NOT_OBJECT@));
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
  for (const name of @METHODS@) api[name] = method(name);
  window.sv = freeze({ api: freeze(api) });
})();)JS";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Guarantees the page exactly one answer: the first one given, or, when the
// core lets go of the call without answering, DROPPED_CALL.
class OnceReply final : public BridgeReply {
public:
    explicit OnceReply(std::shared_ptr<BridgeReply> inner) : inner_(std::move(inner)) {}
    ~OnceReply() override { finish(false, texts::DROPPED_CALL); }
    void resolve(const std::string& result_json) override { finish(true, result_json); }
    void reject(const std::string& message) override { finish(false, message); }

private:
    void finish(bool ok, const std::string& text) {
        std::shared_ptr<BridgeReply> inner;
        {
            std::lock_guard lock(mu_);
            inner = std::exchange(inner_, nullptr);
        }
        if (!inner) return;
        try {
            if (ok)
                inner->resolve(text);
            else
                inner->reject(text);
        } catch (...) {
            log::note_caught("bridge: answer the page");
        }
    }
    std::mutex mu_;
    std::shared_ptr<BridgeReply> inner_;
};

using Clock = std::chrono::steady_clock;

// What the window shows and who may call. Touched only on the window's thread:
// the engine's reports arrive there, and every request is carried there first.
class PageHost final : public sv::platform::WebViewClient, public std::enable_shared_from_this<PageHost> {
public:
    PageHost(std::string builtin_address, std::string title, std::function<Clock::time_point()> now,
             std::function<bool(const std::string&)> shows, std::function<bool(const std::string&)> open_outside,
             std::function<void(const std::string&)> on_engine_lost)
        : builtin_(std::move(builtin_address)),
          title_(std::move(title)),
          now_(std::move(now)),
          shows_(std::move(shows)),
          open_outside_(std::move(open_outside)),
          on_engine_lost_(std::move(on_engine_lost)) {}

    std::weak_ptr<sv::platform::WebView> view;
    std::function<bool()> closing_handler;
    BridgeHandler bridge;

    void show_url(const std::string& url) {
        auto v = view.lock();
        if (!v) return;
        own_url_ = url;  // asked for by the core itself, so shown whatever the page policy says
        v->load_url(url);
    }

    void show_html(const std::string& html, Document page) {
        auto v = view.lock();
        if (!v) return;
        builtin_pending_ = true;
        pending_page_ = page;
        builtin_html_ = html;
        v->load_html(html);
    }

    // ---- what the engine reports

    void committed(const std::string& url) override {
        ++documents_;
        busy_since_.reset();  // a new document: whatever did not respond is gone
        committed_url_ = url;
        // Only a load of our own HTML counts as a built-in page: anything else
        // at that address came from somewhere else.
        builtin_shown_ = builtin_pending_ && url == builtin_;
        shown_page_ = builtin_shown_ ? pending_page_ : Document::other;
        builtin_pending_ = false;
    }

    void address_changed(const std::string& url) override {
        // Same-document moves cannot change the origin; take only those.
        if (url.empty() || committed_url_.empty()) return;
        if (origin_of(url) == origin_of(committed_url_)) committed_url_ = url;
    }

    void message(const std::string& sender_url, const std::string& body,
                 std::shared_ptr<BridgeReply> raw) override {
        auto reply = std::make_shared<OnceReply>(std::move(raw));
        if (!bridge) return reply->reject(texts::NO_BRIDGE);
        auto call = parse_call(body);
        if (!call) return reply->reject(texts::BAD_CALL);
        // A call sent by a document that is no longer the one on screen (its
        // message overtaken by the next page's commit) must not borrow that
        // page's address.
        const std::string shown = builtin_shown_ ? builtin_ : committed_url_;
        const std::string sender_origin = origin_of(sender_url);
        if (sender_origin.empty() || sender_origin != origin_of(shown)) return reply->reject(texts::STALE_CALL);
        call->page_url = page_url();
        call->page = shown_page_;
        const std::string method = call->method;
        try {
            bridge(std::move(*call), reply);
        } catch (const std::exception& e) {
            log::note_caught("bridge: " + method);
            reply->reject(e.what());
        } catch (...) {
            log::note_caught("bridge: " + method);
            reply->reject(texts::DROPPED_CALL);
        }
    }

    // Without this a crashed page process leaves the window blank for good. A
    // page that keeps crashing is shown again at most once per names::RECOVERY_GAP.
    void crashed() override {
        const auto now = now_();
        auto wait = std::chrono::milliseconds(0);
        if (last_recovery_ && now - *last_recovery_ < names::RECOVERY_GAP)
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(names::RECOVERY_GAP - (now - *last_recovery_));
        last_recovery_ = now + wait;
        if (wait.count() == 0) return recover();
        auto v = view.lock();
        if (!v) return;
        v->run_later(static_cast<int>(wait.count()), [self = weak_from_this()] {
            if (auto s = self.lock()) s->recover();
        });
    }

    // Not a crash: the page may be busy with a long task, and showing it again
    // would lose what the user typed. Only when the reports keep coming is the
    // user asked; one question at a time, and its answer counts only for the
    // document it was asked about.
    void unresponsive() override {
        if (asking_) return;
        const auto now = now_();
        if (!busy_since_ || now - last_busy_ > names::UNRESPONSIVE_GAP) busy_since_ = now;
        last_busy_ = now;
        if (now - *busy_since_ < names::UNRESPONSIVE_ASK_AFTER) return;
        auto v = view.lock();
        if (!v) return;
        asking_ = true;
        v->ask(title_, texts::UNRESPONSIVE_QUESTION, [self = weak_from_this(), asked = documents_](bool wait) {
            auto s = self.lock();
            if (!s) return;
            s->asking_ = false;
            s->busy_since_.reset();  // waiting on: asked again only after another spell
            if (!wait && s->documents_ == asked) s->recover();
        });
    }

    // Never a blank window: it says what happened and what to do.
    void engine_lost(sv::platform::WindowFailure kind) override {
        const std::string text = texts::engine_lost(kind);
        if (auto v = view.lock()) v->show_failure(text);
        if (on_engine_lost_) {
            try {
                on_engine_lost_(text);
            } catch (...) {
                log::note_caught("window: engine lost");
            }
        }
    }

    bool closing() override {
        if (!closing_handler) return false;
        try {
            return closing_handler();
        } catch (...) {
            log::note_caught("window: closing");
            return false;
        }
    }

    // The window shows only its own pages, what the core opened and the
    // addresses it was told to show; a link elsewhere that the user followed
    // goes to the user's browser (web addresses only: another scheme could
    // start any program), a few times a minute at most. A page that tries on its
    // own, or keeps trying, opens nothing.
    bool may_navigate(const std::string& url, bool user_action) override {
        if (url == builtin_) return builtin_pending_;
        if (!own_url_.empty() && url == own_url_) {
            own_url_.clear();
            return true;
        }
        if (shows(url)) return true;
        hand_to_browser(url, user_action);
        return false;
    }

    // A frame shows what the top frame may show by address (never a built-in
    // page), or a blank document of its own; anything else is refused, and
    // handed to the browser only when the user clicked it: an embedded page
    // must not open windows of the browser by itself.
    bool may_navigate_frame(const std::string& url, bool user_initiated) override {
        if (url == "about:blank" || url == "about:srcdoc") return true;
        if (url != builtin_ && shows(url)) return true;
        hand_to_browser(url, user_initiated);
        return false;
    }

    // Only a page the window shows by address may download, and only to where
    // the user says; built-in pages never do.
    std::optional<SaveDialog> download(const std::string&) override {
        if (builtin_shown_ || committed_url_.empty() || !shows(committed_url_)) return std::nullopt;
        return SaveDialog{texts::SAVE_TITLE, texts::SAVE_ACCEPT, texts::SAVE_CANCEL};
    }

private:
    // Web addresses only: another scheme could start any program; and none
    // under the built-in pages' host, which exists nowhere else. Only what the
    // user followed, and a few a minute at most: a page that tries on its own,
    // or keeps trying, opens nothing. Started once the engine's event has
    // returned, which must not wait on it.
    void hand_to_browser(const std::string& url, bool user_action) {
        if (!open_outside_ || !sv::text::is_web_address(url) || origin_of(url) == origin_of(builtin_)) return;
        if (!user_action) return refused(url, texts::NOT_USER_ACTION);
        const auto now = now_();
        while (!browser_opens_.empty() && now - browser_opens_.front() >= std::chrono::minutes(1))
            browser_opens_.pop_front();
        if (browser_opens_.size() >= names::BROWSER_OPENS_PER_MINUTE)
            return refused(url, texts::too_many_opens(names::BROWSER_OPENS_PER_MINUTE));
        auto v = view.lock();
        if (!v) return;
        browser_opens_.push_back(now);
        v->run_later(0, [open = open_outside_, url] {
            try {
                (void)open(url);
            } catch (...) {
                log::note_caught("window: open in the browser");
            }
        });
    }

    // Refused quietly for the page, told on standard error for whoever looks.
    static void refused(const std::string& url, const std::string& why) {
        std::string shown = sv::text::valid_utf8(url.substr(0, names::SHOWN_ADDRESS_BYTES));
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        try {
            sv::platform::write_stderr(texts::not_opened_in_browser(why, shown) + "\n");
        } catch (...) {
            log::note_caught("window: tell a refused address");
        }
    }

    bool shows(const std::string& url) const {
        if (!shows_) return false;
        try {
            return shows_(url);
        } catch (...) {
            log::note_caught("window: whether to show an address");
            return false;
        }
    }

    // What a call's page_url says: the built-in address only for our own pages;
    // another document at that address passes for nothing.
    std::string page_url() const {
        if (builtin_shown_) return builtin_;
        if (!committed_url_.empty() && origin_of(committed_url_) == origin_of(builtin_)) return "about:blank";
        return committed_url_;
    }

    static std::optional<BridgeCall> parse_call(const std::string& body) {
        const json m = json::parse(body, nullptr, false);
        if (!m.is_object() || !m.contains("method") || !m.at("method").is_string()) return std::nullopt;
        json arg = m.contains("arg") ? m.at("arg") : json::object();
        if (arg.is_null()) arg = json::object();
        if (!arg.is_object()) return std::nullopt;
        BridgeCall c;
        c.method = m.at("method").get<std::string>();
        c.arg_json = arg.dump(-1, ' ', false, json::error_handler_t::replace);
        return c;
    }

    // Shows again what was on screen (or on its way) when the page's process died.
    void recover() {
        if (builtin_shown_ || builtin_pending_ || committed_url_.empty()) {
            if (!builtin_html_.empty()) show_html(builtin_html_, builtin_pending_ ? pending_page_ : shown_page_);
        } else {
            show_url(committed_url_);
        }
    }

    const std::string builtin_;
    const std::string title_;
    const std::function<Clock::time_point()> now_;
    const std::function<bool(const std::string&)> shows_;
    const std::function<bool(const std::string&)> open_outside_;
    const std::function<void(const std::string&)> on_engine_lost_;
    std::string committed_url_;
    std::string own_url_;
    bool builtin_pending_ = false;
    bool builtin_shown_ = false;
    Document pending_page_ = Document::other;
    Document shown_page_ = Document::other;
    std::string builtin_html_;
    std::optional<Clock::time_point> last_recovery_;
    std::uint64_t documents_ = 0;                  // commits so far
    std::optional<Clock::time_point> busy_since_;  // the present spell of "not responding"
    Clock::time_point last_busy_{};
    bool asking_ = false;
    std::deque<Clock::time_point> browser_opens_;  // the last minute's
};

class WebWindow final : public Window {
public:
    WebWindow(std::shared_ptr<PageHost> host, std::shared_ptr<sv::platform::WebView> view)
        : host_(std::move(host)), view_(std::move(view)) {}

    ~WebWindow() override {
        try {
            view_->destroy();
        } catch (...) {
            log::note_caught("window: destroy");
        }
    }

    void open(const std::string& url) override {
        view_->run_on_window_thread([h = host_, url] { h->show_url(url); });
    }
    void load_html(const std::string& html, Document page) override {
        view_->run_on_window_thread([h = host_, html, page] { h->show_html(html, page); });
    }
    void show() override { view_->show(); }
    void restore() override { view_->restore(); }
    void minimize() override { view_->minimize(); }
    void hide() override { view_->hide(); }
    void destroy() override { view_->destroy(); }
    void on_closing(std::function<bool()> handler) override {
        view_->run_on_window_thread([h = host_, handler = std::move(handler)]() mutable {
            h->closing_handler = std::move(handler);
        });
    }
    void set_bridge(BridgeHandler handler) override {
        view_->run_on_window_thread([h = host_, handler = std::move(handler)]() mutable {
            h->bridge = std::move(handler);
        });
    }
    void run(std::function<void()> after) override {
        std::function<void()> start;
        if (after)
            start = [after = std::move(after)] {
                // Started from the loop itself, so `after` may rely on it running;
                // detached, since the process may end through quit_now while it waits.
                sv::platform::run_detached([after] {
                    try {
                        after();
                    } catch (...) {
                        log::note_caught("window: after start");
                    }
                });
            };
        try {
            view_->run(std::move(start));
        } catch (const sv::platform::WindowError& e) {
            throw window_error(e.kind);
        }
    }

private:
    std::shared_ptr<PageHost> host_;
    std::shared_ptr<sv::platform::WebView> view_;
};

}  // namespace

std::string page_script(const std::vector<std::string>& methods) {
    auto quoted = [](const char* text) { return json(text).dump(); };
    std::string s = replace_all(PAGE_SCRIPT, "@UNREADABLE@", quoted(texts::UNREADABLE_ANSWER));
    s = replace_all(std::move(s), "@NOT_OBJECT@", quoted(texts::ARG_NOT_OBJECT));
    return replace_all(std::move(s), "@METHODS@", json(methods).dump());
}

std::string origin_of(const std::string& url) { return url.empty() ? std::string() : sv::platform::url_origin(url); }

namespace detail {

std::unique_ptr<Window> create_window(const WindowSettings& s, const ViewFactory& make_view,
                                      const std::string& builtin_address,
                                      std::function<std::chrono::steady_clock::time_point()> now,
                                      std::function<bool(const std::string&)> open_outside) {
    if (!now) now = [] { return Clock::now(); };
    auto host = std::make_shared<PageHost>(builtin_address, s.title, std::move(now), s.shows, std::move(open_outside),
                                           s.on_engine_lost);
    sv::platform::WebViewSettings vs;
    vs.title = s.title;
    vs.width = s.width;
    vs.height = s.height;
    vs.min_width = s.min_width;
    vs.min_height = s.min_height;
    vs.text_select = s.text_select;
    vs.dev_tools = s.dev_tools;
    vs.background_rgb = s.background_rgb;
    vs.start_script = page_script(s.bridge_methods);
    std::shared_ptr<sv::platform::WebView> view;
    try {
        view = make_view(vs, host);
    } catch (const sv::platform::WindowError& e) {
        throw window_error(e.kind);
    }
    if (!view) throw window_error(sv::platform::WindowFailure::not_created);
    host->view = view;
    if (!s.first_html.empty()) {
        view->run_on_window_thread([host, html = s.first_html, page = s.first_page] { host->show_html(html, page); });
    } else if (!s.first_url.empty()) {
        view->run_on_window_thread([host, url = s.first_url] { host->show_url(url); });
    }
    return std::make_unique<WebWindow>(std::move(host), std::move(view));
}

}  // namespace detail

std::unique_ptr<Window> create_window(const WindowSettings& settings) {
    return detail::create_window(settings, sv::platform::create_web_view, sv::platform::builtin_address(), {},
                                 sv::platform::open_in_browser);
}

}  // namespace sv::core
