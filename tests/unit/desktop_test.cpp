// The start flow, the tray's actions and the bridge's rules, with the fake window
// and tray, real files in a temporary installation folder and real loopback HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin.hpp"
#include "base_env.hpp"
#include "bridge.hpp"
#include "env_var.hpp"
#include "errors.hpp"
#include "fake_window.hpp"
#include "files.hpp"
#include "http_fixture.hpp"
#include "library.hpp"
#include "names.hpp"
#include "network.hpp"
#include "pages.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "sockets.hpp"
#include "start.hpp"
#include "state.hpp"
#include "tempdir.hpp"
#include "texts.hpp"
#include "tray.hpp"

using namespace sv::core;
using sv::test::FakeReply;
using sv::test::FakeTray;
using sv::test::FakeWindow;
using sv::test::write_file;

namespace {

[[maybe_unused]] auto* base_env =
    ::testing::AddGlobalTestEnvironment(new sv::test::BaseEnv(std::map<std::string, std::string>{{"SV_BRAND", "셀바린<테스트>"}}));

// A loopback server whose /health answers `status`.
class Health {
public:
    explicit Health(int status = 200)
        : srv_([status](sv::test::Routes& s) {
              s.Get("/health", [status](const sv::test::Request&, sv::test::Response& res) { res.status = status; });
          }) {}
    int port() const { return srv_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_.port()); }

private:
    sv::test::HttpServer srv_;
};

// A loopback port that refuses connections: bound to find a free number, then closed.
int closed_port() { return sv::test::sock::free_port(); }

class Desk : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& e : std::filesystem::directory_iterator(sv::test::fs_path(paths().base))) {
            std::error_code ec;
            std::filesystem::remove_all(e, ec);
            // The component, once loaded, stays loaded for the process, and on
            // Windows a loaded library cannot be removed: the one file that may stay.
            if (ec && e.path().filename() != sv::test::fs_path(sv::platform::library_file_name(names::COMPONENT)))
                throw std::filesystem::filesystem_error("cannot clear the installation folder", e.path(), ec);
        }
        d.make_window = [this](const WindowSettings& s) {
            order.push_back("window");
            auto w = std::make_shared<FakeWindow>(s);
            window = w.get();
            windows.push_back(w);  // kept past the loop so the test can look at it
            return w;
        };
        d.make_tray = [this](const std::string& id, const std::string& tip, const std::string& icon, unsigned rgb,
                             std::vector<sv::platform::TrayItem> items) {
            auto t = std::make_shared<FakeTray>();
            t->id = id, t->tooltip = tip, t->icon = icon, t->fallback = rgb, t->items = std::move(items);
            tray = t.get();
            trays.push_back(t);
            return t;
        };
        d.kick_service = [this] { order.push_back("kick"); };
        d.wait_healthy = [this](const std::string& u, int secs) {
            waited = u + " " + std::to_string(secs);
            return wait_answer;
        };
        d.set_clipboard = [this](const std::string& t) {
            clipboard = t;
            return true;
        };
        d.quit = [this](int s) { quit_status = s; };
        d.claim_instance = [this](std::function<void()> on_second_start) {
            second_start = std::move(on_second_start);
            return first_instance;
        };
    }
    void server_config(const std::string& json) { write_file(paths().server_config, json); }

    Desktop d;
    FakeWindow* window = nullptr;
    std::vector<std::shared_ptr<FakeWindow>> windows;
    FakeTray* tray = nullptr;
    std::vector<std::shared_ptr<FakeTray>> trays;
    std::vector<std::string> order;
    std::string waited, clipboard;
    bool wait_answer = true;
    int quit_status = -1;
    bool first_instance = true;
    std::function<void()> second_start;
};

}  // namespace

TEST_F(Desk, ServerUpOpensTheDashboardWithoutNudging) {
    Health h;
    server_config("{\"port\": " + std::to_string(h.port()) + "}");
    EXPECT_EQ(gui(d), 0);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->settings.first_url, h.url() + "/admin/login");
    EXPECT_TRUE(window->settings.first_html.empty());
    EXPECT_EQ(window->settings.title, "셀바린<테스트>");
    EXPECT_EQ(window->settings.width, 1280);
    EXPECT_EQ(window->settings.height, 840);
    EXPECT_EQ(window->settings.min_width, 900);
    EXPECT_EQ(window->settings.min_height, 600);
    EXPECT_EQ(window->settings.background_rgb, sv::core::PAGE_BACKGROUND);
    EXPECT_EQ(order, (std::vector<std::string>{"window"}));
    EXPECT_TRUE(waited.empty());  // nothing to wait for
}

TEST_F(Desk, ServerDownNudgesFirstThenSwitchesWhenItAnswers) {
    const int port = closed_port();
    server_config("{\"port\": " + std::to_string(port) + "}");
    EXPECT_EQ(gui(d), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(order, (std::vector<std::string>{"kick", "window"}));
    EXPECT_TRUE(window->settings.first_url.empty());
    EXPECT_NE(window->settings.first_html.find("다시 시도"), std::string::npos);
    EXPECT_NE(window->settings.first_html.find("서버 시작(관리자 권한)"), std::string::npos);
    EXPECT_EQ(waited, url + " 180");
    auto ev = window->events();
    EXPECT_EQ(ev, (std::vector<std::string>{"run", "open " + url + "/admin/login", "loop ended"}));
}

TEST_F(Desk, WaitThatRunsOutLeavesTheWaitingPage) {
    server_config("{\"port\": " + std::to_string(closed_port()) + "}");
    wait_answer = false;
    gui(d);
    EXPECT_EQ(window->events(), (std::vector<std::string>{"run", "loop ended"}));
}

TEST_F(Desk, ClientDownWaitsWithoutNudgingAndOnlyRetries) {
    const int port = closed_port();
    write_file(paths().agent_settings, "{\"client_only\": true, \"central_url\": \"http://127.0.0.1:" + std::to_string(port) +
                                 "/\"}");
    gui(d);
    EXPECT_EQ(order, (std::vector<std::string>{"window"}));
    EXPECT_NE(window->settings.first_html.find("다시 시도"), std::string::npos);
    EXPECT_EQ(window->settings.first_html.find("서버 시작(관리자 권한)"), std::string::npos);
    EXPECT_EQ(waited, "http://127.0.0.1:" + std::to_string(port) + " 180");
}

TEST_F(Desk, NotSetUpShowsTheSetUpPageForTheInstalledRole) {
    gui(d);
    const std::string none = window->settings.first_html;
    EXPECT_TRUE(window->settings.first_url.empty());
    EXPECT_NE(none.find("id=\"t1\""), std::string::npos);
    EXPECT_NE(none.find("이 PC 의 역할을 고르세요. 설정은 한 번만 합니다."), std::string::npos);
    EXPECT_TRUE(waited.empty());

    write_file(paths().role_file, "client\r\n");
    gui(d);
    EXPECT_NE(window->settings.first_html, none);
    EXPECT_NE(window->settings.first_html.find("클라이언트 PC 설정 — 서버 PC 주소와 병원코드만 넣습니다(한 번만)."),
              std::string::npos);
    EXPECT_EQ(order, (std::vector<std::string>{"window", "window"}));
}

TEST_F(Desk, AnEngineGoneForGoodIsKeptInTheStartupErrorFile) {
    gui(d);
    ASSERT_TRUE(window->settings.on_engine_lost);
    EXPECT_FALSE(std::filesystem::exists(sv::test::fs_path(paths().error_file)));
    window->settings.on_engine_lost("화면을 다시 띄우지 못했습니다: 엔진\n\n다시 여세요.");
    const std::string text = sv::test::read_file(paths().error_file);
    EXPECT_NE(text.find("\r\nDesktopError: 화면을 다시 띄우지 못했습니다: 엔진\\n\\n다시 여세요."), std::string::npos)
        << text;
}

TEST_F(Desk, BrandIsEscapedInThePages) {
    gui(d);
    EXPECT_EQ(window->settings.first_html.find("셀바린<테스트>"), std::string::npos);
    EXPECT_NE(window->settings.first_html.find("셀바린&lt;테스트&gt;"), std::string::npos);
}

TEST_F(Desk, CorruptPortFailsTheStart) {
    server_config("{\"port\": \"팔천백\"}");
    EXPECT_THROW(gui(d), ConfigError);
    EXPECT_FALSE(window);
}

TEST_F(Desk, ClosingHidesIntoTheTrayOrMinimisesWithoutOne) {
    gui(d);
    ASSERT_TRUE(window->closing);
    EXPECT_TRUE(window->closing());  // the close is cancelled either way
    EXPECT_EQ(window->events().back(), "hide");
    // A desktop that shows no tray icon: hidden, the window could not be found again.
    tray->host = false;
    EXPECT_TRUE(window->closing());
    EXPECT_EQ(window->events().back(), "minimize");
    tray->host = true;
    EXPECT_TRUE(window->closing());
    EXPECT_EQ(window->events().back(), "hide");

    // No tray icon could be made at all.
    d.make_tray = [](auto&&...) { return std::shared_ptr<sv::platform::Tray>(); };
    gui(d);
    EXPECT_TRUE(window->closing());
    EXPECT_EQ(window->events().back(), "minimize");
}

TEST_F(Desk, ASecondStartBringsTheFirstForwardAndEnds) {
    gui(d);
    ASSERT_TRUE(second_start);
    window->hide();
    second_start();
    const auto ev = window->events();
    EXPECT_EQ(std::vector<std::string>(ev.end() - 2, ev.end()), (std::vector<std::string>{"show", "restore"}));

    // This start is the second: no window, no tray, status 0.
    first_instance = false;
    const auto windows_before = windows.size(), trays_before = trays.size();
    EXPECT_EQ(gui(d), 0);
    EXPECT_EQ(windows.size(), windows_before);
    EXPECT_EQ(trays.size(), trays_before);
}

TEST_F(Desk, TrayItemsAndActions) {
    server_config("{\"port\": 8123, \"lan\": false}");
    wait_answer = false;
    gui(d);
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "selvarin");
    EXPECT_EQ(tray->tooltip, "셀바린<테스트>");
    EXPECT_EQ(tray->icon, sv::test::utf8_of(sv::test::fs_path(paths().base) / "selvarin.ico"));  // none exists: the last candidate
    EXPECT_EQ(tray->fallback, 0x5b8cffu);
    ASSERT_EQ(tray->items.size(), 3u);
    EXPECT_EQ(tray->items[0].label, texts::TRAY_OPEN);
    EXPECT_EQ(tray->items[1].label, texts::TRAY_COPY_ADDRESS);
    EXPECT_EQ(tray->items[2].label, texts::TRAY_QUIT);

    tray->items[0].action();
    auto ev = window->events();
    EXPECT_EQ(std::vector<std::string>(ev.end() - 2, ev.end()), (std::vector<std::string>{"show", "restore"}));

    tray->items[1].action();
    EXPECT_EQ(clipboard, "http://127.0.0.1:8123/admin/login");

    tray->items[2].action();
    EXPECT_TRUE(tray->stopped);
    EXPECT_EQ(window->events().back(), "destroy");
    EXPECT_EQ(quit_status, 0);
}

TEST_F(Desk, CopyGivesTheAddressOtherPcsUse) {
    auto getter = [] { return server_url(); };
    EXPECT_EQ(copy_address(getter), "/admin/login");  // not set up

    write_file(paths().agent_settings, R"({"client_only": true, "central_url": "http://10.1.2.3:8100/"})");
    EXPECT_EQ(copy_address(getter), "http://10.1.2.3:8100/admin/login");

    server_config(R"({"port": 8200, "lan": false})");
    EXPECT_EQ(copy_address(getter), "http://127.0.0.1:8200/admin/login");

    server_config(R"({"port": 8200, "lan": true})");
    EXPECT_EQ(copy_address(getter), "http://" + sv::platform::lan_ip() + ":8200/admin/login");

    // The getter's own failure leaves just the page's path.
    std::remove(paths().server_config.c_str());
    EXPECT_EQ(copy_address([]() -> std::string { throw ConfigError("x"); }), "/admin/login");
}

struct DocumentCase {
    const char* name;
    const char* page;
    Document window_says;
    Document is;
};
class CallersDocument : public Desk, public testing::WithParamInterface<DocumentCase> {};

TEST_P(CallersDocument, TheCallersDocumentIsTheWindowsWordOrTheServersOrigin) {
    const DocumentCase& c = GetParam();
    server_config(R"({"port": 8100})");
    Api api;
    EXPECT_EQ(api.document_of({"retry", "{}", c.page, c.window_says}), c.is) << c.page;
}

INSTANTIATE_TEST_SUITE_P(Desk, CallersDocument, testing::Values(
    DocumentCase{"TheSetUpPage", "app://local/", Document::setup_page, Document::setup_page},
    DocumentCase{"TheWaitingPage", "app://local/", Document::wait_page, Document::wait_page},
    DocumentCase{"TheServersOrigin", "http://127.0.0.1:8100/admin/", Document::other, Document::server_page},
    DocumentCase{"AnotherLoopbackPort", "http://127.0.0.1:8101/admin/", Document::other, Document::other},
    // Another host name is another origin.
    DocumentCase{"AnotherHostName", "http://localhost:8100/admin/", Document::other, Document::other},
    DocumentCase{"Https", "https://127.0.0.1:8100/", Document::other, Document::other},
    // Only the window says what is a built-in page.
    DocumentCase{"ABuiltInPageTheWindowDoesNotName", "app://local/", Document::other, Document::other},
    DocumentCase{"ABlankPage", "about:blank", Document::other, Document::other},
    DocumentCase{"NoAddress", "", Document::other, Document::other}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

TEST_F(Desk, TheServersOriginIsTheStoredAddressOnceASetUpHasStoredIt) {
    server_config(R"({"port": 8100})");
    Api api;
    constexpr auto other = Document::other;
    ASSERT_EQ(api.document_of({"retry", "{}", "http://127.0.0.1:8100/admin/"}), Document::server_page);
    api.set_url("http://10.0.0.7:8100");  // a set-up just stored the server PC's address
    EXPECT_EQ(api.document_of({"retry", "{}", "http://10.0.0.7:8100/admin/login"}), Document::server_page);
    EXPECT_EQ(api.document_of({"retry", "{}", "http://127.0.0.1:8100/admin/"}), other);
}

struct CallerCase {
    const char* name;
    const char* page;
    Document says;
    std::set<std::string> may;
};
class Caller : public Desk, public testing::WithParamInterface<CallerCase> {};

TEST_P(Caller, EachDocumentMayCallOnlyWhatItNeeds) {
    const CallerCase& c = GetParam();
    // Every outside step is a fake, so an allowed call answers at once and does nothing.
    Api api;
    api.services.healthy = [](const std::string&) { return false; };
    api.services.wait_healthy = [](const std::string&, int) { return false; };
    api.services.kick_service = [] {};
    api.services.start_service_elevated = [](std::function<void()> end) -> std::optional<std::string> {
        end();
        return std::nullopt;
    };
    api.set_url("http://127.0.0.1:8100");
    for (const auto& m : Api::method_names()) {
        auto reply = std::make_shared<FakeReply>();
        api.handle({m, "{}", c.page, c.says}, reply);
        ASSERT_TRUE(reply->wait()) << m;
        const bool refused = !reply->ok && reply->value == "이 화면에서는 사용할 수 없습니다";
        EXPECT_EQ(!refused, c.may.count(m) == 1) << c.page << " " << m << ": " << reply->value;
    }
    EXPECT_FALSE(sv::test::exists(paths().server_config));
}

INSTANTIATE_TEST_SUITE_P(Desk, Caller, testing::Values(
    CallerCase{"TheSetUpPage", "app://local/", Document::setup_page, {"setup_server", "setup_client", "finish"}},
    CallerCase{"TheWaitingPage", "app://local/", Document::wait_page, {"retry", "start_service_admin"}},
    // A process squatting on the server's port, or whoever answers for a
    // client PC's server address, gets the dashboard's share only.
    CallerCase{"TheServersOrigin", "http://127.0.0.1:8100/admin/", Document::other,
               {"agent_setup", "finish", "retry"}},
    CallerCase{"AnotherServer", "http://10.0.0.9:8100/", Document::other, {}},
    CallerCase{"ABlankPage", "about:blank", Document::other, {}}),
    [](const testing::TestParamInfo<CallerCase>& info) { return std::string(info.param.name); });

TEST_F(Desk, OneCallOfEachMethodAndOnePromptAtATime) {
    Api api;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> waits{0};
    api.services.wait_healthy = [&](const std::string&, int) {
        ++waits;
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
        return false;
    };
    std::function<void()> prompt_end;
    int prompts = 0;
    api.services.start_service_elevated = [&](std::function<void()> end) -> std::optional<std::string> {
        ++prompts;
        prompt_end = std::move(end);
        return std::nullopt;
    };

    // A flood of finish calls while the first still waits: one runs, the rest are refused.
    auto first = std::make_shared<FakeReply>();
    api.handle({"finish", "{}", "app://local/", Document::setup_page}, first);
    for (int i = 0; i < 200; ++i) {
        auto r = std::make_shared<FakeReply>();
        api.handle({"finish", "{}", "app://local/", Document::setup_page}, r);
        ASSERT_TRUE(r->wait());
        EXPECT_EQ(r->value, "같은 요청을 처리하는 중입니다 — 끝난 뒤 다시 시도하세요");
    }
    {
        std::lock_guard l(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(first->wait());
    EXPECT_TRUE(first->ok);
    EXPECT_EQ(waits.load(), 1);
    // Once it has ended, the method can be called again.
    auto again = std::make_shared<FakeReply>();
    api.handle({"finish", "{}", "app://local/", Document::setup_page}, again);
    ASSERT_TRUE(again->wait());
    EXPECT_TRUE(again->ok);

    // The elevation prompt: a second one only after the first is answered.
    EXPECT_EQ(api.start_service_admin(), (json{{"ok", true}}));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(api.start_service_admin(), (json{{"ok", false}, {"msg", "관리자 권한을 묻는 창이 이미 열려 있습니다"}}));
    EXPECT_EQ(prompts, 1);
    prompt_end();
    EXPECT_EQ(api.start_service_admin(), (json{{"ok", true}}));
    EXPECT_EQ(prompts, 2);
}

TEST_F(Desk, RefusedCallRunsNothing) {
    Api api;
    auto reply = std::make_shared<FakeReply>();
    api.handle({"setup_server", R"({"code":"A","name":"B","pw":"12345678"})", "http://127.0.0.1:1/"}, reply);
    ASSERT_TRUE(reply->wait());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, "이 화면에서는 사용할 수 없습니다");
    EXPECT_FALSE(sv::test::exists(paths().server_config));
}

struct BridgeCase {
    const char* name;
    const char* method;
    const char* arg;
    bool ok;
    const char* value;
};
class Bridge : public Desk, public testing::WithParamInterface<BridgeCase> {};

TEST_P(Bridge, BridgeArgumentsAndResults) {
    const BridgeCase& c = GetParam();
    Api api;
    api.set_url("http://127.0.0.1:1");
    auto reply = std::make_shared<FakeReply>();
    const std::string m = c.method;
    // Each from the document that calls it.
    if (m == "retry")
        api.handle({m, c.arg, "app://local/", Document::wait_page}, reply);
    else if (m == "agent_setup")
        api.handle({m, c.arg, "http://127.0.0.1:1/admin/"}, reply);
    else
        api.handle({m, c.arg, "app://local/", Document::setup_page}, reply);
    ASSERT_TRUE(reply->wait()) << c.method;
    EXPECT_EQ(reply->ok, c.ok) << c.method << " " << c.arg;
    EXPECT_EQ(reply->value, c.value) << c.method << " " << c.arg;
    EXPECT_EQ(reply->answers, 1);
    EXPECT_FALSE(sv::test::exists(paths().server_config));
}

INSTANTIATE_TEST_SUITE_P(Desk, Bridge, testing::Values(
    BridgeCase{"APortWithLetters", "setup_server", R"({"port":"80a"})", true, R"({"ok":false,"msg":"포트는 숫자여야 합니다"})"},
    BridgeCase{"AFractionalPort", "setup_server", R"({"port":" 8.1 "})", true, R"({"ok":false,"msg":"포트는 숫자여야 합니다"})"},
    BridgeCase{"AnAddressOfSlashes", "setup_client", R"({"server":"  ///  "})", true, R"({"ok":false,"msg":"서버 PC 주소를 넣어 주세요"})"},
    BridgeCase{"NoAddress", "setup_client", "{}", true, R"({"ok":false,"msg":"서버 PC 주소를 넣어 주세요"})"},
    BridgeCase{"ArgumentsThatAreNoJson", "setup_client", "not json", true, R"({"ok":false,"msg":"서버 PC 주소를 넣어 주세요"})"},
    BridgeCase{"NoAgentProgram", "agent_setup", "{}", true, R"({"ok":false,"msg":"selvarin_agent.exe 가 없습니다"})"},
    BridgeCase{"RetryWhileTheServerIsDown", "retry", "{}", true, R"({"ok":false})"},
    BridgeCase{"AnUnknownMethod", "nope", "{}", false, "알 수 없는 요청입니다: nope"}),
    [](const testing::TestParamInfo<BridgeCase>& info) { return std::string(info.param.name); });

TEST_F(Desk, ServerSetUpReadsPortAndLanTextAndNudgesTheTask) {
    // The real set-up with the fake component; the nudges are counted.
    std::filesystem::copy_file(SV_FAKE_COMPONENT,
                               sv::test::fs_path(paths().base) / sv::platform::library_file_name(names::COMPONENT));
    sv::test::TempDir bin;
    sv::test::EnvVar log("SV_FAKE_LOG", bin / "fake.log");
    int nudges = 0;

    struct Case { const char* port; const char* lan; long long want_port; bool want_lan; } cases[] = {
        {nullptr, nullptr, 8100, true},  // both missing
        {"", "", 8100, true},
        {" \u3000\uFF18\uFF11\uFF12\uFF13 ", "  No ", 8123, false},  // full-width digits, blanks around
        {"+0900", "아니요", 900, false},
        {"1", "N", 1, false},  // the ends of the range
        {"65535", "N", 65535, false},
        {"9001", "예", 9001, true},
        {"9002", "nein", 9002, false},
        {"9003", "yes", 9003, true},
        {"9004", "\u3000n", 9004, false},
        {"9005", "아 니", 9005, true},
    };
    int answered = 0;
    for (const auto& c : cases) {
        json f = {{"code", "seoul01"}, {"name", "서울치과"}, {"pw", "password-1"}};
        if (c.port) f["port"] = c.port;
        if (c.lan) f["lan"] = c.lan;
        Api api;
        api.services.kick_service = [&] { ++nudges; };
        const json r = api.setup_server(f);
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
        ++answered;
        EXPECT_EQ(nudges, answered);  // nudged once the set-up has succeeded
        const json cfg = read_json(paths().server_config);
        EXPECT_EQ(cfg["port"], c.want_port) << (c.port ? c.port : "(none)");
        EXPECT_EQ(cfg["lan"], c.want_lan) << (c.lan ? c.lan : "(none)");
        // The loopback address, also when other PCs may connect.
        EXPECT_EQ(api.url(), "http://127.0.0.1:" + std::to_string(c.want_port));
    }

    // A port the local server could not listen on is refused, and nothing changes.
    const std::string before = sv::test::read_file(paths().server_config);
    for (const char* port : {"0", "-1", "-5", "65536", "70000"}) {
        Api api;
        api.services.kick_service = [&] { ++nudges; };
        const json r = api.setup_server({{"code", "seoul02"}, {"name", "서울치과"}, {"pw", "password-1"}, {"port", port}});
        EXPECT_EQ(r, (json{{"ok", false}, {"msg", "포트는 1~65535 사이의 숫자여야 합니다"}})) << port;
        EXPECT_EQ(api.url(), "") << port;
    }
    EXPECT_EQ(nudges, answered);
    EXPECT_EQ(sv::test::read_file(paths().server_config), before);
}

TEST_F(Desk, AddressWithoutSlashesFailsTheCall) {
    Api api;
    auto reply = std::make_shared<FakeReply>();
    api.handle({"setup_client", R"({"server":"http:10.0.0.1"})", "app://local/", Document::setup_page}, reply);
    ASSERT_TRUE(reply->wait());
    EXPECT_FALSE(reply->ok);
    EXPECT_FALSE(reply->value.empty());
}

TEST_F(Desk, RetryAndFinishOpenTheDashboardWhenTheServerAnswers) {
    Health h;
    server_config("{\"port\": " + std::to_string(h.port()) + "}");
    FakeWindow w({});
    Api api;
    api.window = &w;
    EXPECT_EQ(api.retry(), (json{{"ok", true}}));
    EXPECT_EQ(api.finish(), (json{{"ok", true}, {"msg", texts::CONNECTED}}));
    EXPECT_EQ(w.events(), (std::vector<std::string>{"open " + h.url() + "/admin/login",
                                                    "open " + h.url() + "/admin/login"}));
}

TEST_F(Desk, FinishWaitsForTheStoredAddressAndReportsIt) {
    Health h(204);  // answers, but not 200
    Api api;
    FakeWindow w({});
    api.window = &w;
    api.finish_wait_secs = 1;
    api.set_url(h.url());
    EXPECT_EQ(api.finish(),
              (json{{"ok", false},
                    {"msg", "서버가 아직 응답하지 않습니다 — 서버 PC 를 다시 시작하거나 벨로크에 문의하세요(" + h.url() +
                                ")"}}));
    // Not set up and nothing stored: the empty address is reported.
    Api fresh;
    fresh.finish_wait_secs = 1;
    EXPECT_EQ(fresh.finish()["msg"],
              "서버가 아직 응답하지 않습니다 — 서버 PC 를 다시 시작하거나 벨로크에 문의하세요()");
    EXPECT_TRUE(w.events().empty());
}

TEST(StartupError, OneLineWithTimeAndKind) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 8, tm.tm_min = 7, tm.tm_sec = 9;
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    EXPECT_EQ(startup_error_text("ConfigError", "첫 줄\n둘째 줄\r\n셋째\r넷째", when),
              "2026-03-05 08:07:09\r\nConfigError: 첫 줄\\n둘째 줄\\n셋째\\n넷째");
    EXPECT_EQ(error_kind(std::runtime_error("x")), "std::runtime_error");
    EXPECT_EQ(error_kind(WriteError("x")), "WriteError");
}

TEST_F(Desk, BridgeUsesTheServicesItIsGiven) {
    // No server, no task scheduler, no terminal: every outside step is a fake.
    FakeWindow w({});
    Api api;
    api.window = &w;
    std::vector<std::string> asked;
    api.services.healthy = [&](const std::string& u) { return asked.push_back("healthy " + u), true; };
    api.services.wait_healthy = [&](const std::string& u, int s) {
        return asked.push_back("wait " + u + " " + std::to_string(s)), false;
    };
    api.services.start_service_elevated = [&](std::function<void()>) -> std::optional<std::string> {
        return asked.push_back("elevated"), std::string("거부됨");
    };
    std::optional<sv::platform::ProcessFailure> console_failure;
    api.services.start_in_console = [&](const std::vector<std::string>& argv, const std::string& cwd) {
        asked.push_back("console " + argv.at(0) + " " + argv.at(1) + " in " + cwd);
        return console_failure;
    };
    api.finish_wait_secs = 7;
    api.set_url("http://10.0.0.7:8100");

    EXPECT_EQ(api.retry(), (json{{"ok", true}}));  // not set up: the address is empty
    EXPECT_EQ(api.finish()["ok"], false);
    EXPECT_EQ(api.start_service_admin(), (json{{"ok", false}, {"msg", "거부됨"}}));
    write_file(paths().agent_exe, "");
    EXPECT_EQ(api.agent_setup(), (json{{"ok", true}}));
    console_failure.emplace().kind = sv::platform::RunFailure::no_program;
    EXPECT_THROW(api.agent_setup(), DesktopError);
    EXPECT_EQ(asked, (std::vector<std::string>{"healthy ", "wait http://10.0.0.7:8100 7", "elevated",
                                               "console " + paths().agent_exe + " --setup in " + paths().base,
                                               "console " + paths().agent_exe + " --setup in " + paths().base}));
    EXPECT_EQ(w.events(), (std::vector<std::string>{"open /admin/login"}));
}

TEST_F(Desk, ChangesThatNeedRightsThisProcessLacksAreAskedForAndADeclineChangesNothing) {
    // A desktop app without administrator rights: the set-ups and the agent's
    // set-up go to the elevated runner (a fake here: no prompt).
    Api api;
    api.services.may_change_installation = [] { return false; };
    std::vector<std::string> asked;
    json answer;
    api.services.change_elevated = [&](const std::string& method, const json& arg) {
        asked.push_back(method + " " + arg.dump());
        return answer;
    };
    int nudges = 0;
    api.services.kick_service = [&] { ++nudges; };

    // A port that is no number is refused before anything is asked.
    EXPECT_EQ(api.setup_server({{"code", "SEOUL01"}, {"port", "팔천"}}),
              (json{{"ok", false}, {"msg", texts::PORT_NOT_NUMBER}}));
    EXPECT_TRUE(asked.empty());

    // Declined: the page reads why, and nothing follows.
    answer = {{"ok", false}, {"msg", "관리자 권한을 받지 못해 아무것도 바꾸지 않았습니다"}};
    const json f = {{"code", "seoul01"}, {"name", "서울치과"}, {"pw", "password-1"}, {"port", "9001"}};
    EXPECT_EQ(api.setup_server(f), answer);
    EXPECT_EQ(api.url(), "");
    EXPECT_EQ(nudges, 0);
    EXPECT_FALSE(file_exists(paths().server_config)) << "the set-up ran here all the same";

    // Done with the rights: the page's argument went as it was, and the result comes back unchanged.
    answer = {{"ok", true}, {"msg", "서버 PC 설정이 끝났습니다"}, {"url", "http://10.1.2.3:9001"}};
    EXPECT_EQ(api.setup_server(f), answer);
    EXPECT_EQ(api.url(), "http://127.0.0.1:9001");
    EXPECT_EQ(nudges, 1);
    answer = {{"ok", true}, {"msg", "서버 연결 OK"}, {"url", "http://10.0.0.9:8100"}, {"shortcut", ""}};
    EXPECT_EQ(api.setup_client({{"server", "10.0.0.9"}, {"code", "seoul01"}}), answer);
    EXPECT_EQ(api.url(), "http://10.0.0.9:8100");
    EXPECT_EQ(asked, (std::vector<std::string>{"setup_server " + f.dump(), "setup_server " + f.dump(),
                                               R"(setup_client {"server":"10.0.0.9","code":"seoul01"})"}));

    // A runner that fails fails the page's call with its message.
    api.services.change_elevated = [](const std::string&, const json&) -> json {
        throw DesktopError("관리자 권한으로 설정을 실행하지 못했습니다");
    };
    auto reply = std::make_shared<FakeReply>();
    api.handle({"setup_client", R"({"server":"10.0.0.9"})", "app://local/", Document::setup_page}, reply);
    ASSERT_TRUE(reply->wait());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, "관리자 권한으로 설정을 실행하지 못했습니다");

    // The agent's set-up starts with the rights, or tells that it could not.
    write_file(paths().agent_exe, "");
    bool plain_console = false;
    api.services.start_in_console = [&](const std::vector<std::string>&, const std::string&) {
        plain_console = true;
        return std::optional<sv::platform::ProcessFailure>();
    };
    sv::platform::ElevatedOutcome started;
    std::vector<std::string> elevated;
    api.services.start_in_console_elevated = [&](const std::vector<std::string>& argv, const std::string& cwd) {
        elevated.push_back(argv.at(0) + " " + argv.at(1) + " in " + cwd);
        return started;
    };
    started.end = sv::platform::ElevatedEnd::declined;
    EXPECT_EQ(api.agent_setup(), (json{{"ok", false}, {"msg", "관리자 권한을 받지 못해 아무것도 바꾸지 않았습니다"}}));
    started.end = sv::platform::ElevatedEnd::done;
    EXPECT_EQ(api.agent_setup(), (json{{"ok", true}}));
    started.end = sv::platform::ElevatedEnd::failed;
    started.error = std::make_error_code(std::errc::permission_denied);
    EXPECT_THROW(api.agent_setup(), DesktopError);
    EXPECT_EQ(elevated.size(), 3u);
    EXPECT_EQ(elevated.front(), paths().agent_exe + " --setup in " + paths().base);
    EXPECT_FALSE(plain_console);
}

TEST_F(Desk, TheStartUpErrorGoesToTheUsersOwnFolderWhenTheInstallationsCannotTakeIt) {
    // Where the installation folder is the administrators' (Windows), a user's
    // desktop app cannot write there: its report goes to the user's own folder.
    sv::test::TempDir data;
    sv::test::EnvVar xdg("XDG_DATA_HOME", data.path());  // Linux; Windows takes the known folder
    EXPECT_EQ(write_startup_error("first"), paths().error_file);
    EXPECT_EQ(sv::test::read_file(paths().error_file), "first");

    std::filesystem::remove(sv::test::fs_path(paths().error_file));
    std::filesystem::create_directory(sv::test::fs_path(paths().error_file));  // no file can be written there
    const std::string mine = join(sv::platform::user_files_folder(), names::ERROR_FILE);
    ASSERT_NE(sv::platform::user_files_folder(), "");
    EXPECT_EQ(write_startup_error("second"), mine);
    EXPECT_EQ(sv::test::read_file(mine), "second");
    std::filesystem::remove(sv::test::fs_path(mine));
}
