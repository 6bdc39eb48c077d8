#include "start.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "names.hpp"
#include "network.hpp"
#include "pages.hpp"
#include "paths.hpp"
#include "probe.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "sv_config.hpp"
#include "texts.hpp"
#include "tray.hpp"

namespace sv::core {

std::string copy_address(const std::function<std::string()>& url_getter) {
    // On the server PC the loopback address is of no use to the PC the user pastes
    // it on: with LAN sharing on, give the address other PCs reach.
    try {
        if (mode() == Role::server) {
            const json c = read_json(paths().server_config);
            if (c.is_object() && c.contains("lan") && c.at("lan") == true) {
                const long long port = c.contains("port") ? port_value(c.at("port")) : names::DEFAULT_PORT;
                return "http://" + sv::platform::lan_ip() + ":" + std::to_string(port) + names::LOGIN_PATH;
            }
        }
    } catch (const std::exception&) {
        // Fall back to the address the getter gives.
        log::note_caught("tray: the address other PCs use");
    }
    std::string base;
    try {
        base = url_getter();
    } catch (const std::exception&) {
        log::note_caught("tray: the server's address");
    }
    return base + names::LOGIN_PATH;
}

namespace {

// The window comes forward: shown, restored and focused.
void bring_forward(Window& w) {
    try {
        w.show();
        w.restore();
    } catch (...) {
        log::note_caught("window: bring forward");
    }
}

}  // namespace

std::shared_ptr<sv::platform::Tray> make_tray(Desktop& d, std::shared_ptr<Window> window,
                                             std::function<std::string()> url_getter) {
    auto tray_slot = std::make_shared<sv::platform::Tray*>(nullptr);
    // Weak: the window's closing handler asks the tray, so the tray must not
    // keep the window alive in turn; the start flow holds it while the loop runs.
    const std::weak_ptr<Window> weak = window;
    std::vector<sv::platform::TrayItem> items;
    items.push_back({texts::TRAY_OPEN, [weak] {
                         try {
                             if (auto w = weak.lock()) bring_forward(*w);
                         } catch (...) {
                             log::note_caught("tray: open");
                         }
                     }});
    items.push_back({texts::TRAY_COPY_ADDRESS, [&d, url_getter] {
                         try {
                             d.set_clipboard(copy_address(url_getter));
                         } catch (...) {
                             log::note_caught("tray: copy the address");
                         }
                     }});
    items.push_back({texts::TRAY_QUIT, [&d, weak, tray_slot] {
                         try {
                             if (*tray_slot) (*tray_slot)->stop();
                         } catch (...) {
                             log::note_caught("tray: quit, stopping the tray");
                         }
                         try {
                             if (auto w = weak.lock()) w->destroy();
                         } catch (...) {
                             log::note_caught("tray: quit, closing the window");
                         }
                         d.quit(0);
                     }});
    auto tray = d.make_tray(names::TRAY_ID, sv::config::settings().BRAND, paths().icon, 0x5b8cff, std::move(items));
    *tray_slot = tray.get();
    return tray;
}

namespace {

// The tray icon once the after-start routine has made it; read by the closing
// handler on the window's thread.
struct TraySlot {
    std::mutex mu;
    std::shared_ptr<sv::platform::Tray> tray;

    void set(std::shared_ptr<sv::platform::Tray> t) {
        std::lock_guard lock(mu);
        tray = std::move(t);
    }
    bool shown() {
        std::shared_ptr<sv::platform::Tray> t;
        {
            std::lock_guard lock(mu);
            t = tray;
        }
        try {
            return t && t->shown();
        } catch (...) {
            log::note_caught("tray: shown");
            return false;
        }
    }
};

}  // namespace

int gui(Desktop& d) {
    // A second start brings the running app's window forward and ends; the
    // window is known only once it exists.
    auto forward_to = std::make_shared<std::atomic<Window*>>(nullptr);
    if (d.claim_instance && !d.claim_instance([forward_to] {
            if (Window* w = forward_to->load()) bring_forward(*w);
        }))
        return 0;

    const std::string& brand = sv::config::settings().BRAND;
    auto api = std::make_shared<Api>();
    api->services = static_cast<const Services&>(d);
    // A set-up killed half-way is put back first: the pages never show a mix
    // of its new files and the old ones.
    if (const auto unfinished = sv::core::setup::detail::put_back_unfinished_if_free(paths().base); unfinished.left)
        throw ConfigError(texts::unfinished_setup_left(unfinished.path, unfinished.why));
    const Role m = mode();
    const std::string url = server_url();

    WindowSettings ws;
    ws.title = brand;
    ws.background_rgb = PAGE_BACKGROUND;
    ws.bridge_methods = Api::method_names();
    // The window shows the local server's pages; links elsewhere open in the browser.
    ws.shows = [api](const std::string& u) { return api->is_server_page(u); };
    // The window then says what happened; the error file keeps it for support.
    ws.on_engine_lost = [](const std::string& message) { record_startup_failure(DesktopError(message)); };
    bool waiting = false;
    if (m != Role::none) {
        if (d.healthy(url)) {
            ws.first_url = url + names::LOGIN_PATH;
        } else {
            if (m == Role::server) d.kick_service();
            ws.first_html = wait_page(brand, url, m);
            ws.first_page = Document::wait_page;
            waiting = true;
        }
    } else {
        ws.first_html = setup_page(brand, installed_role());
        ws.first_page = Document::setup_page;
    }

    // Shared with the after-start routine and the tray, which may outlive the loop.
    std::shared_ptr<Window> window;
    try {
        window = d.make_window(ws);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw DesktopError(e.what());
    }
    if (!window) throw DesktopError(texts::WINDOW_NOT_MADE);
    api->window = window.get();
    Window* w = window.get();
    forward_to->store(w);
    auto tray_slot = std::make_shared<TraySlot>();
    try {
        // Closing hides the window into the tray; with nothing on the desktop to
        // show a tray icon it is minimised instead, so that it can be found again.
        w->on_closing([w, tray_slot] {
            try {
                if (tray_slot->shown())
                    w->hide();
                else
                    w->minimize();
            } catch (...) {
                log::note_caught("window: close into the tray");
            }
            return true;
        });
    } catch (...) {
        // Without the handler the window closes normally and the loop ends.
        log::note_caught("window: closing handler");
    }
    w->set_bridge([api](BridgeCall c, std::shared_ptr<BridgeReply> r) {
        api->handle(std::move(c), std::move(r));
    });

    // The tray must outlive the loop's users; it is kept in the slot and never
    // destroyed while the process runs.
    w->run([&d, window, m, url, waiting, tray_slot] {
        Window* w = window.get();
        try {
            tray_slot->set(make_tray(d, window, [] { return server_url(); }));
        } catch (const std::exception&) {
            log::note_caught("tray: made");
            return;  // no tray and no automatic switch; the window keeps working
        }
        if (m != Role::none && waiting && d.wait_healthy(url, d.wait_secs)) {
            try {
                w->open(url + names::LOGIN_PATH);
            } catch (...) {
                log::note_caught("window: open the dashboard once the server answers");
            }
        }
    });
    return 0;
}

int gui() {
    static Desktop d;  // the after-start routine may still use it while the process ends
    return gui(d);
}

}  // namespace sv::core
