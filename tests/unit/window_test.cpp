// The engine-independent window: which document is showing, which calls are the
// current document's, the answers a page always gets, recovery after a crash,
// a page that does not respond, and an engine gone for good, with a fake
// engine and the platform's real origin parser.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fake_web_view.hpp"
#include "texts.hpp"
#include "web_view.hpp"
#include "window.hpp"

namespace sv::core {
namespace {

using sv::test::FakeWebView;
using sv::test::RecordedReply;
using Clock = std::chrono::steady_clock;

// The backend's own address for pages given as HTML ("app://local/" with
// WebKitGTK, an https host of its own with WebView2).
const std::string BUILTIN_TEXT = sv::platform::builtin_address();
const char* const BUILTIN = BUILTIN_TEXT.c_str();
constexpr const char* SERVER = "http://127.0.0.1:8100/admin/login";

class Win : public ::testing::Test {
protected:
    void open(WindowSettings s) {
        s.title = "셀바린";
        s.bridge_methods = {"retry", "finish"};
        s.on_engine_lost = [this](const std::string& m) { lost.push_back(m); };
        s.shows = [](const std::string& u) { return origin_of(u) == "http://127.0.0.1:8100"; };
        window = detail::create_window(
            s,
            [this](const sv::platform::WebViewSettings& vs, std::shared_ptr<sv::platform::WebViewClient> c) {
                auto v = std::make_shared<FakeWebView>();
                v->settings = vs;
                v->client = std::move(c);
                view = v;
                return v;
            },
            BUILTIN, [this] { return now; },
            [this](const std::string& u) {
                outside.push_back(u);
                return true;
            });
        window->set_bridge([this](BridgeCall c, std::shared_ptr<BridgeReply> r) {
            calls.push_back(c);
            if (c.method == "drop") return;
            if (c.method == "throw") throw std::runtime_error("처리 중 오류");
            if (c.method == "twice") r->resolve("{\"n\":1}");
            r->resolve(R"({"ok":true})");
        });
    }
    void open_html() {
        WindowSettings s;
        s.first_html = "<p>설정</p>";
        s.first_page = Document::setup_page;
        open(s);
    }

    // What the page gets for a message `body` sent by a document at `sender`.
    std::vector<std::string> send(const std::string& sender, const std::string& body) {
        auto r = std::make_shared<RecordedReply>();
        view->client->message(sender, body, r);
        auto answers = r->answers;
        r.reset();
        return answers;
    }
    std::vector<std::string> call(const std::string& sender, const std::string& method = "retry") {
        return send(sender, R"({"id":1,"method":")" + method + R"(","arg":{"b":"가","a":1}})");
    }

    std::unique_ptr<Window> window;
    std::shared_ptr<FakeWebView> view;
    std::vector<BridgeCall> calls;
    std::vector<std::string> outside;  // addresses handed to the user's browser
    std::vector<std::string> lost;     // what the window told the app when its engine was gone
    Clock::time_point now = Clock::now();
};

const std::vector<std::string> OK = {R"(ok {"ok":true})"};
std::vector<std::string> error(const char* text) { return {std::string("error ") + text}; }

TEST_F(Win, BuiltInPageIsOursOnlyOnceOurLoadCommits) {
    open_html();
    ASSERT_EQ(view->loads, std::vector<std::string>{"html <p>설정</p>"});
    EXPECT_EQ(view->settings.start_script, page_script({"retry", "finish"}));

    // Nothing has committed yet: nobody is showing, nobody may call.
    EXPECT_EQ(call(BUILTIN), error("지금 보이는 페이지가 보낸 요청이 아닙니다"));
    view->client->committed(BUILTIN);
    EXPECT_EQ(call(BUILTIN), OK);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "retry");
    EXPECT_EQ(calls[0].arg_json, R"({"b":"가","a":1})");  // members in the page's order
    EXPECT_EQ(calls[0].page_url, BUILTIN);
    EXPECT_EQ(calls[0].page, Document::setup_page);

    // A document at that address that we did not hand over (a navigation by
    // the page, an address opened from outside) passes for nothing.
    window->open("app://local/anything");
    view->client->committed(BUILTIN);
    EXPECT_EQ(call(BUILTIN), OK);
    EXPECT_EQ(calls.back().page_url, "about:blank");
    EXPECT_EQ(calls.back().page, Document::other);
}

TEST_F(Win, OnlyTheShowingDocumentsCallsGetThrough) {
    WindowSettings s;
    s.first_url = SERVER;
    open(s);
    EXPECT_EQ(view->loads, std::vector<std::string>{std::string("url ") + SERVER});
    view->client->committed(SERVER);

    struct Case { const char* sender; bool passes; } cases[] = {
        {"http://127.0.0.1:8100/other", true},  // same document's origin
        {"HTTP://127.0.0.1:8100/x", true},
        {BUILTIN, false},                       // the page that was showing before
        {"http://127.0.0.1:8101/", false},
        {"http://localhost:8100/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.sender), c.passes ? OK : error("지금 보이는 페이지가 보낸 요청이 아닙니다")) << c.sender;
    }
    // page_url is what is showing, not what the sender says.
    for (const auto& c : calls) EXPECT_EQ(c.page_url, SERVER);

    // Same-document moves are followed; an address change to another origin is not.
    view->client->address_changed("http://127.0.0.1:8100/moved?x=1");
    view->client->address_changed("http://10.0.0.9:8100/elsewhere");
    EXPECT_EQ(call("http://127.0.0.1:8100/"), OK);
    EXPECT_EQ(calls.back().page_url, "http://127.0.0.1:8100/moved?x=1");
    EXPECT_EQ(calls.back().page, Document::other);
}

TEST_F(Win, EveryMessageGetsExactlyOneAnswer) {
    open_html();
    view->client->committed(BUILTIN);
    struct Case { const char* body; std::vector<std::string> answer; } cases[] = {
        {R"({"id":1,"method":"retry"})", OK},
        {R"({"id":1,"method":"retry","arg":null})", OK},
        {R"({"id":1,"method":"drop"})", error("요청이 처리되지 않았습니다")},
        {R"({"id":1,"method":"throw"})", error("처리 중 오류")},
        {R"({"id":1,"method":"twice"})", {R"(ok {"n":1})"}},
        {"", error("잘못된 호출입니다")},
        {"not json", error("잘못된 호출입니다")},
        {R"(["retry"])", error("잘못된 호출입니다")},
        {R"({"id":1,"method":7})", error("잘못된 호출입니다")},
        {R"({"id":1,"method":"retry","arg":[1]})", error("잘못된 호출입니다")},
        {R"({"id":1,"method":"retry","arg":"text"})", error("잘못된 호출입니다")},
    };
    for (const auto& c : cases) EXPECT_EQ(send(BUILTIN, c.body), c.answer) << c.body;
    EXPECT_EQ(calls.front().arg_json, "{}");
    EXPECT_EQ(calls[1].arg_json, "{}");

    // Without a bridge, calls are refused, not left hanging.
    window->set_bridge(nullptr);
    EXPECT_EQ(call(BUILTIN), error("이 창에서는 호출할 수 없습니다"));
}

TEST_F(Win, CrashedPageComesBackAtMostOncePerGap) {
    WindowSettings s;
    s.first_url = SERVER;
    open(s);
    view->client->committed(SERVER);
    view->loads.clear();

    view->client->crashed();  // the first crash: shown again at once
    EXPECT_EQ(view->loads, std::vector<std::string>{std::string("url ") + SERVER});
    now += std::chrono::seconds(1);
    view->client->crashed();  // soon after: only after the rest of the gap
    ASSERT_EQ(view->timers.size(), 1u);
    EXPECT_EQ(view->timers[0].first, 4000);
    EXPECT_EQ(view->loads.size(), 1u);
    view->fire_timers();
    EXPECT_EQ(view->loads.size(), 2u);
    now += std::chrono::seconds(10);
    view->client->crashed();  // long after: at once again
    EXPECT_EQ(view->loads.size(), 3u);
    EXPECT_TRUE(view->timers.empty());

    // A built-in page comes back as the same HTML, also when it crashed before committing.
    window->load_html("<p>대기</p>", Document::wait_page);
    now += std::chrono::seconds(10);
    view->client->crashed();
    EXPECT_EQ(view->loads.back(), "html <p>대기</p>");
    view->client->committed(BUILTIN);
    EXPECT_EQ(call(BUILTIN), OK);
    EXPECT_EQ(calls.back().page, Document::wait_page);
}

TEST_F(Win, TheTopFrameShowsOnlyOurPagesAndTheServersOthersGoToTheBrowser) {
    open_html();
    auto& c = *view->client;
    // Our own load of a built-in page, and nothing else at that address.
    EXPECT_TRUE(c.may_navigate(BUILTIN, false));
    c.committed(BUILTIN);
    EXPECT_FALSE(c.may_navigate(BUILTIN, true));
    // What the core opens is shown, once; then the addresses it was told to show.
    window->open("http://10.0.0.5:8100/admin/login");  // a client PC's server
    EXPECT_TRUE(c.may_navigate("http://10.0.0.5:8100/admin/login", false));
    EXPECT_FALSE(c.may_navigate("http://10.0.0.5:8100/admin/login", true));
    view->fire_timers();
    const std::string elsewhere_at_builtin_host = origin_of(BUILTIN_TEXT) + "/other";
    struct Case { const char* url; bool shown; bool to_browser; } cases[] = {
        {"http://127.0.0.1:8100/admin/", true, false},
        {"https://example.invalid/help", false, true},
        {"HTTP://127.0.0.2:8100/", false, true},
        {"file:///etc/passwd", false, false},  // another scheme could start any program
        {"javascript:alert(1)", false, false},
        {"data:text/html,x", false, false},
        {"app://local/other", false, false},
        {elsewhere_at_builtin_host.c_str(), false, false},  // the built-in host exists nowhere else
        {"", false, false},
    };
    for (const auto& k : cases) {
        outside.clear();
        EXPECT_EQ(c.may_navigate(k.url, true), k.shown) << k.url;
        // Not from inside the engine's event: the browser is started after it.
        EXPECT_EQ(outside, std::vector<std::string>{}) << k.url;
        view->fire_timers();
        EXPECT_EQ(outside, k.to_browser ? std::vector<std::string>{k.url} : std::vector<std::string>{}) << k.url;
    }
    EXPECT_TRUE(view->loads.back() == "url http://10.0.0.5:8100/admin/login");
}

TEST_F(Win, FramesShowOnlyWhatTheWindowShowsAndOpenNothingByThemselves) {
    WindowSettings s;
    s.first_url = SERVER;
    open(s);
    auto& c = *view->client;
    c.committed(SERVER);
    struct Case { const char* url; bool user; bool shown; bool to_browser; } cases[] = {
        {"http://127.0.0.1:8100/admin/frame", false, true, false},
        {"about:blank", false, true, false},
        {"about:srcdoc", false, true, false},
        {"https://example.invalid/ads", false, false, false},  // loaded by the page: refused, nothing opens
        {"https://example.invalid/help", true, false, true},   // clicked: the browser shows it
        {"http://localhost:8100/admin/", false, false, false},
        {BUILTIN, false, false, false},                         // our pages are never in a frame
        {BUILTIN, true, false, false},
        {"file:///C:/windows/win.ini", true, false, false},
        {"javascript:alert(1)", true, false, false},
    };
    for (const auto& k : cases) {
        outside.clear();
        EXPECT_EQ(c.may_navigate_frame(k.url, k.user), k.shown) << k.url;
        EXPECT_EQ(outside, std::vector<std::string>{}) << k.url;
        view->fire_timers();
        EXPECT_EQ(outside, k.to_browser ? std::vector<std::string>{k.url} : std::vector<std::string>{}) << k.url;
    }
    // A frame never moves the window.
    EXPECT_EQ(view->loads, std::vector<std::string>{std::string("url ") + SERVER});
}

TEST_F(Win, ABusyPageIsWaitedForAndTheUserAskedOnlyWhenItStaysBusy) {
    WindowSettings s;
    s.first_url = SERVER;
    open(s);
    auto& c = *view->client;
    c.committed(SERVER);
    view->loads.clear();
    const std::string question = texts::UNRESPONSIVE_QUESTION;
    auto report_for = [&](int secs) {  // a report every two seconds, as the engine sends them
        for (int t = 0; t < secs; t += 2) {
            c.unresponsive();
            now += std::chrono::seconds(2);
        }
    };

    // A few reports: no crash, nothing shown again, nobody asked.
    report_for(14);
    EXPECT_TRUE(view->loads.empty());
    EXPECT_TRUE(view->questions.empty());
    EXPECT_TRUE(view->timers.empty());
    // Still busy after fifteen seconds: asked, once, whatever reports come meanwhile.
    report_for(6);
    ASSERT_EQ(view->questions.size(), 1u);
    EXPECT_EQ(view->questions[0].title, "셀바린");
    EXPECT_EQ(view->questions[0].text, question);
    report_for(20);
    EXPECT_EQ(view->questions.size(), 1u);

    // Waiting on: nothing changes, and the next question only after another spell.
    view->answer(true);
    EXPECT_TRUE(view->loads.empty());
    report_for(14);
    EXPECT_TRUE(view->questions.empty());
    report_for(4);
    ASSERT_EQ(view->questions.size(), 1u);
    // Showing it again: the page that was on screen.
    view->answer(false);
    EXPECT_EQ(view->loads, std::vector<std::string>{std::string("url ") + SERVER});

    // Reports far apart are separate spells, each too short to ask about.
    c.committed(SERVER);
    for (int i = 0; i < 6; ++i) {
        c.unresponsive();
        c.unresponsive();
        now += std::chrono::seconds(11);
    }
    EXPECT_TRUE(view->questions.empty());

    // A new document since the question: its answer no longer applies.
    report_for(18);
    ASSERT_EQ(view->questions.size(), 1u);
    c.committed("http://127.0.0.1:8100/admin/next");
    view->loads.clear();
    view->answer(false);
    EXPECT_TRUE(view->loads.empty());
    // And a new document ends a spell: its own reports count from nothing.
    report_for(10);
    c.committed(SERVER);
    report_for(10);
    EXPECT_TRUE(view->questions.empty());
}

TEST_F(Win, AnEngineGoneForGoodIsSaidInTheWindow) {
    open_html();
    view->client->engine_lost(sv::platform::WindowFailure::engine_failed);
    const std::string text =
        "화면을 다시 띄우지 못했습니다: 창의 웹 화면 엔진을 시작하지 못했습니다\n\n"
        "프로그램을 끝낸 뒤(알림 영역 아이콘의 \"종료\") 다시 여세요. 그래도 같으면 PC를 다시 시작하세요.";
    EXPECT_EQ(view->failures, std::vector<std::string>{text});
    EXPECT_EQ(lost, std::vector<std::string>{text});
}

TEST_F(Win, OnlyTheUsersOwnClicksReachTheBrowserAndAFewTimesAMinute) {
    open_html();
    auto& c = *view->client;
    c.committed("http://127.0.0.1:8100/admin/");
    // A page that sends itself elsewhere, opens windows from a script or is
    // redirected: nothing opens, over and over.
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(c.may_navigate("https://ads.example.invalid/" + std::to_string(i), false));
        EXPECT_FALSE(c.may_navigate_frame("https://ads.example.invalid/frame" + std::to_string(i), false));
    }
    view->fire_timers();
    EXPECT_EQ(outside, std::vector<std::string>{});
    // The user's own clicks do, up to the limit in any minute; what the window
    // shows itself is not counted.
    std::vector<std::string> clicked;
    const auto start = now;
    for (std::size_t i = 0; i < sv::core::names::BROWSER_OPENS_PER_MINUTE + 3; ++i) {
        const std::string url = "https://help.example.invalid/" + std::to_string(i);
        EXPECT_FALSE(c.may_navigate(url, true));
        if (i < sv::core::names::BROWSER_OPENS_PER_MINUTE) clicked.push_back(url);
        EXPECT_TRUE(c.may_navigate("http://127.0.0.1:8100/admin/page" + std::to_string(i), false));
        view->fire_timers();
        now += std::chrono::seconds(5);
    }
    EXPECT_EQ(outside, clicked);
    // A minute after the first of them, one more may go.
    now = start + std::chrono::seconds(61);
    EXPECT_FALSE(c.may_navigate_frame("https://help.example.invalid/later", true));  // a frame's click counts alike
    view->fire_timers();
    clicked.push_back("https://help.example.invalid/later");
    EXPECT_EQ(outside, clicked);
}

TEST_F(Win, DownloadsAskWhereAndOnlyFromTheServersPages) {
    open_html();
    auto& c = *view->client;
    c.committed(BUILTIN);
    EXPECT_FALSE(c.download("http://127.0.0.1:8100/report.csv"));  // built-in pages never download
    c.committed("http://127.0.0.1:8100/admin/");
    const auto ask = c.download("http://127.0.0.1:8100/report.csv");
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->title, "받은 파일을 저장할 곳");
    EXPECT_EQ(ask->accept, "저장");
    EXPECT_EQ(ask->cancel, "취소");
    c.committed("http://127.0.0.1:9999/");  // a page the window does not show by address
    EXPECT_FALSE(c.download("http://127.0.0.1:9999/x.exe"));
}

TEST_F(Win, ClosingAsksTheHandler) {
    open_html();
    EXPECT_FALSE(view->client->closing());  // no handler: the window closes
    window->on_closing([] { return true; });
    EXPECT_TRUE(view->client->closing());
    window->on_closing([]() -> bool { throw std::runtime_error("x"); });
    EXPECT_FALSE(view->client->closing());
}

TEST(WindowCreation, EngineFailuresAreWordedByTheCore) {
    struct Case { sv::platform::WindowFailure kind; const char* text; } cases[] = {
        {sv::platform::WindowFailure::no_display, "화면을 열 수 없습니다 (디스플레이가 없습니다)"},
        {sv::platform::WindowFailure::bridge_not_connected, "창의 스크립트 연결을 만들 수 없습니다"},
        {sv::platform::WindowFailure::engine_failed, "창의 웹 화면 엔진을 시작하지 못했습니다"},
    };
    for (const auto& c : cases) {
        try {
            detail::create_window(
                {}, [&](auto&, auto) -> std::shared_ptr<sv::platform::WebView> { throw sv::platform::WindowError(c.kind); },
                BUILTIN);
            ADD_FAILURE() << "no error";
        } catch (const DesktopError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(Origin, TheEnginesParser) {
    struct Case { const char* url; const char* origin; } cases[] = {
        {"http://127.0.0.1:8100/admin/login", "http://127.0.0.1:8100"},
        {"HTTP://LOCALHOST:8100", "http://localhost:8100"},
        {"https://srv/x?y#z", "https://srv"},
        {"http://user:pw@127.0.0.1:8100/", "http://127.0.0.1:8100"},
        {"http://[::1]:8100/", "http://[::1]:8100"},
        {"about:blank", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
    // Whatever form the parser gives, equal origins compare equal.
    EXPECT_EQ(origin_of("http://127.0.0.1/x"), origin_of("http://127.0.0.1:80/y"));
    EXPECT_EQ(origin_of("http://127.0.0.1:08100/"), origin_of("http://127.0.0.1:8100/"));
    EXPECT_NE(origin_of("http://127.0.0.1:8100/"), origin_of("https://127.0.0.1:8100/"));
    EXPECT_EQ(origin_of("http://127.0.0.1:81x/"), "");
}

}  // namespace
}  // namespace sv::core
