// A small program over the desktop backend and the core's window, for driving
// them headless: a window with a page given on the command line, a bridge that
// echoes every call, and a tray with three items. Every event is one line on
// standard output.
//
//   gtk_demo (--html FILE | --url URL) [--icon FILE] [--no-tray] [--clip TEXT]
//            [--no-close-handler] [--then-html FILE] [--then-url URL] [--clip-at-start]
//            [--shows URL]
//
// The window shows the origin of --shows (default: of --url) besides its own
// pages; other web addresses go to the browser (xdg-open, which a test may fake).
//   gtk_demo --error-box CAPTION TEXT
//
// Bridge methods: "finish" is rejected with "거부: finish", "agent_setup" is
// dropped unanswered, "setup_server" is answered from another thread, and every
// other method resolves at once with {"echo": method, "arg": arg, "page_url": ...}.
#include <desktop.hpp>
#include <tray.hpp>
#include <window.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::mutex out_mutex;

void say(const std::string& kind, const nlohmann::ordered_json& body = nullptr) {
    std::lock_guard lock(out_mutex);
    std::cout << kind;
    if (!body.is_null()) std::cout << ' ' << body.dump();
    std::cout << std::endl;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string html, url, icon, clip = "sv-demo-clipboard", then_html, then_url, shows;
    bool tray_on = true, close_handler = true, clip_at_start = false;
    if (argc == 4 && std::string(argv[1]) == "--error-box") {
        sv::platform::show_error_box(argv[2], argv[3]);
        say("ERRORBOX_CLOSED");
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--html") html = read_file(next());
        else if (a == "--url") url = next();
        else if (a == "--icon") icon = next();
        else if (a == "--clip") clip = next();
        else if (a == "--no-tray") tray_on = false;
        else if (a == "--clip-at-start") clip_at_start = true;
        else if (a == "--no-close-handler") close_handler = false;
        else if (a == "--then-html") then_html = read_file(next());
        else if (a == "--then-url") then_url = next();
        else if (a == "--shows") shows = next();
    }

    sv::core::WindowSettings settings;
    settings.title = "셀바린 데모";
    settings.bridge_methods = {"setup_server", "setup_client", "finish", "retry", "start_service_admin", "agent_setup"};
    settings.first_html = html;
    settings.first_page = sv::core::Document::setup_page;
    const std::string shown_origin = sv::core::origin_of(shows.empty() ? url : shows);
    settings.shows = [shown_origin](const std::string& u) {
        return !shown_origin.empty() && sv::core::origin_of(u) == shown_origin;
    };
    settings.first_url = html.empty() ? url : "";
    std::unique_ptr<sv::core::Window> window;
    try {
        window = sv::core::create_window(settings);
    } catch (const std::exception& e) {
        sv::platform::show_error_box("셀바린 데모", e.what());
        return 1;
    }
    sv::core::Window* w = window.get();

    window->set_bridge([](sv::core::BridgeCall call, std::shared_ptr<sv::core::BridgeReply> reply) {
        auto arg = nlohmann::ordered_json::parse(call.arg_json, nullptr, false);
        say("CALL", {{"method", call.method}, {"arg", arg}, {"page_url", call.page_url}});
        nlohmann::ordered_json echo = {{"echo", call.method}, {"arg", arg}, {"page_url", call.page_url}};
        if (call.method == "finish") {
            reply->reject("거부: finish");
        } else if (call.method == "agent_setup") {
            // dropped: the backend must still settle the page's promise
        } else if (call.method == "setup_server") {
            std::thread([reply, echo] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                reply->resolve(echo.dump());
            }).detach();
        } else {
            reply->resolve(echo.dump());
        }
    });
    if (close_handler) {
        window->on_closing([w] {
            say("CLOSING");
            w->hide();
            return true;
        });
    }

    window->run([w, tray_on, icon, clip, then_html, then_url, clip_at_start] {
        say("AFTER");
        if (clip_at_start) say("CLIP", sv::platform::set_clipboard_text(clip));
        if (!then_html.empty() || !then_url.empty()) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (!then_url.empty()) w->open(then_url);
            if (!then_html.empty()) w->load_html(then_html, sv::core::Document::setup_page);
        }
        if (!tray_on) return;
        static std::unique_ptr<sv::platform::Tray> tray;
        std::vector<sv::platform::TrayItem> items;
        items.push_back({"열기", [w] {
                             say("TRAY", "열기");
                             w->show();
                             w->restore();
                         }});
        items.push_back({"다른 PC 접속 주소 복사", [clip] {
                             const bool ok = sv::platform::set_clipboard_text(clip);
                             say("TRAY", ok ? "복사" : "복사 실패");
                         }});
        items.push_back({"종료", [w] {
                             say("TRAY", "종료");
                             if (tray) tray->stop();
                             w->destroy();
                             sv::platform::quit_now(0);
                         }});
        tray = sv::platform::create_tray("selvarin-demo", "셀바린 데모", icon, 0x5b8cff, std::move(items));
        say("TRAY_READY", tray != nullptr);
    });
    say("LOOP_ENDED");
    return 0;
}
