#include "app.hpp"

#include <thread>

#include "api.hpp"
#include "errors.hpp"
#include "pages.hpp"
#include "paths.hpp"
#include "probe.hpp"
#include "state.hpp"
#include "sv_config.hpp"

namespace sv_app {

std::string copy_address(const std::function<std::string()>& url_getter) {
    // On the server PC the loopback address is of no use to the PC the user pastes
    // it on: with LAN sharing on, give the address other PCs reach.
    try {
        if (mode() == "server") {
            const json c = read_json(paths().CFG);
            if (c.is_object() && c.contains("lan") && c.at("lan") == true) {
                const long long port = c.contains("port") ? port_value(c.at("port")) : 8100;
                return "http://" + sv_platform::lan_ip() + ":" + std::to_string(port) + "/admin/login";
            }
        }
    } catch (const std::exception&) {
        // Fall back to the address the getter gives.
    }
    std::string base;
    try {
        base = url_getter();
    } catch (const std::exception&) {
    }
    return base + "/admin/login";
}

std::shared_ptr<sv_platform::Tray> make_tray(Desktop& d, std::shared_ptr<sv_platform::Window> window,
                                             std::function<std::string()> url_getter) {
    auto tray_slot = std::make_shared<sv_platform::Tray*>(nullptr);
    std::vector<sv_platform::TrayItem> items;
    items.push_back({"열기", [window] {
                         try {
                             window->show();
                             window->restore();
                         } catch (...) {
                         }
                     }});
    items.push_back({"다른 PC 접속 주소 복사", [&d, url_getter] {
                         try {
                             d.set_clipboard(copy_address(url_getter));
                         } catch (...) {
                         }
                     }});
    items.push_back({"종료", [&d, window, tray_slot] {
                         try {
                             if (*tray_slot) (*tray_slot)->stop();
                         } catch (...) {
                         }
                         try {
                             window->destroy();
                         } catch (...) {
                         }
                         d.quit(0);
                     }});
    auto tray = d.make_tray("selvarin", sv_config::settings().BRAND, paths().ICON, 0x5b8cff, std::move(items));
    *tray_slot = tray.get();
    return tray;
}

int gui(Desktop& d) {
    if (!d.healthy) d.healthy = [](const std::string& u) { return healthy(u); };
    if (!d.wait_healthy) d.wait_healthy = [](const std::string& u, int s) { return wait_healthy(u, s); };
    if (!d.kick_service) d.kick_service = [] { kick_service(); };

    const std::string& brand = sv_config::settings().BRAND;
    auto api = std::make_shared<Api>();
    const std::string m = mode();
    const std::string url = server_url();

    sv_platform::WindowSettings ws;
    ws.title = brand;
    bool waiting = false;
    if (m == "server" || m == "client") {
        if (d.healthy(url)) {
            ws.first_url = url + "/admin/login";
        } else {
            if (m == "server") d.kick_service();
            ws.first_html = wait_page(brand, url, m);
            waiting = true;
        }
    } else {
        ws.first_html = setup_page(brand, installed_role());
    }

    // Shared with the after-start routine and the tray, which may outlive the loop.
    std::shared_ptr<sv_platform::Window> window;
    try {
        window = d.make_window(ws);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw DesktopError(e.what());
    }
    if (!window) throw DesktopError("창을 만들지 못했습니다");
    api->window = window.get();
    sv_platform::Window* w = window.get();
    try {
        w->on_closing([w] {
            try {
                w->hide();
            } catch (...) {
            }
            return true;
        });
    } catch (...) {
        // Without the handler the window closes normally and the loop ends.
    }
    w->set_bridge([api](sv_platform::BridgeCall c, std::shared_ptr<sv_platform::BridgeReply> r) {
        api->handle(std::move(c), std::move(r));
    });

    // The tray must outlive the loop's users; it is kept here and never destroyed
    // while the process runs.
    auto tray_holder = std::make_shared<std::shared_ptr<sv_platform::Tray>>();
    w->run([&d, window, m, url, waiting, tray_holder] {
        sv_platform::Window* w = window.get();
        try {
            *tray_holder = make_tray(d, window, [] { return server_url(); });
        } catch (const std::exception&) {
            return;  // no tray and no automatic switch; the window keeps working
        }
        if (!m.empty() && waiting && d.wait_healthy(url, d.wait_secs)) {
            try {
                w->open(url + "/admin/login");
            } catch (...) {
            }
        }
    });
    return 0;
}

int gui() {
    static Desktop d;  // the after-start routine may still use it while the process ends
    return gui(d);
}

}  // namespace sv_app
