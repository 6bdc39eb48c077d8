// The built-in pages as the window receives them: fill-ins per role and mode, and
// every outside text escaped so that it can only ever be shown as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pages.hpp"

namespace {

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

struct RoleCase {
    const char* role;
    const char* subtitle;
    const char* tab_row;
    const char* first;
};

class SetupPageRole : public ::testing::TestWithParam<RoleCase> {};

TEST_P(SetupPageRole, FillsSubtitleTabRowAndFirstForm) {
    const RoleCase& c = GetParam();
    const std::string page = sv::core::setup_page("셀바린", sv::core::role_named(c.role));
    EXPECT_TRUE(contains(page, std::string("<p class=\"sub\">") + c.subtitle + "</p>")) << page;
    EXPECT_TRUE(contains(page, std::string("id=\"tabs\" class=\"") + c.tab_row + "\"")) << c.role;
    EXPECT_TRUE(contains(page, std::string("data-first=\"") + c.first + "\"")) << c.role;
    EXPECT_FALSE(contains(page, "{{")) << "a fill-in was left unfilled";
}

INSTANTIATE_TEST_SUITE_P(
    Roles, SetupPageRole,
    ::testing::Values(
        RoleCase{"", "이 PC 의 역할을 고르세요. 설정은 한 번만 합니다.", "tabs ", "1"},
        RoleCase{"client", "클라이언트 PC 설정 — 서버 PC 주소와 병원코드만 넣습니다(한 번만).", "tabs hide", "2"},
        RoleCase{"server", "서버 PC 설정 — 병원코드와 대표(관리자) 계정을 넣습니다(한 번만).", "tabs hide", "1"}),
    [](const auto& info) { return *info.param.role ? std::string(info.param.role) : std::string("none"); });

TEST(SetupPage, ShowsTheBrandInTitleHeadingAndClientNote) {
    const std::string page = sv::core::setup_page("셀바린", sv::core::Role::none);
    EXPECT_TRUE(contains(page, "<title>셀바린 설정</title>"));
    EXPECT_TRUE(contains(page, "<h1>셀바린 처음 설정</h1>"));
    EXPECT_TRUE(contains(page, "서버 PC 의 셀바린 를 열면 상단에 «다른 PC 접속 주소»가 보입니다."));
}

TEST(SetupPage, EscapesTheBrandEverywhere) {
    const std::string brand = R"b(<img src=x onerror="alert('x')">&amp;)b";
    const std::string page = sv::core::setup_page(brand, sv::core::Role::none);
    const std::string escaped = "&lt;img src=x onerror=&quot;alert(&#x27;x&#x27;)&quot;&gt;&amp;amp;";
    EXPECT_EQ(count(page, escaped), 3u);
    EXPECT_FALSE(contains(page, "<img"));
    EXPECT_FALSE(contains(page, "onerror=\""));
}

TEST(SetupPage, DoesNotExpandFillInsInsideTheBrand) {
    const std::string page = sv::core::setup_page("{{SUBTITLE}}{{FIRST}}", sv::core::Role::client);
    EXPECT_TRUE(contains(page, "<h1>{{SUBTITLE}}{{FIRST}} 처음 설정</h1>"));
    EXPECT_EQ(count(page, "클라이언트 PC 설정 —"), 1u);
}

struct ModeCase {
    const char* mode;
    bool start_button;
};

class WaitPageMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(WaitPageMode, ShowsRetryAndInServerModeTheElevatedStart) {
    const ModeCase& c = GetParam();
    const std::string page = sv::core::wait_page("셀바린", "http://127.0.0.1:8100", sv::core::role_named(c.mode));
    EXPECT_EQ(count(page, ">다시 시도</button>"), 1u);
    EXPECT_EQ(count(page, ">서버 시작(관리자 권한)</button>"), c.start_button ? 1u : 0u);
    if (c.start_button) {
        EXPECT_LT(page.find(">다시 시도<"), page.find(">서버 시작(관리자 권한)<")) << "retry comes first";
    }
    EXPECT_FALSE(contains(page, "{{"));
}

INSTANTIATE_TEST_SUITE_P(Modes, WaitPageMode,
                         ::testing::Values(ModeCase{"server", true}, ModeCase{"client", false}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(WaitPage, ShowsIconTitleAndBody) {
    const std::string page = sv::core::wait_page("셀바린", "http://127.0.0.1:8100", sv::core::Role::server);
    EXPECT_TRUE(contains(page, "⏳"));
    EXPECT_TRUE(contains(page, "<h1>서버에 연결하는 중</h1>"));
    EXPECT_TRUE(contains(page,
                         "<p>셀바린 서버(http://127.0.0.1:8100)가 아직 응답하지 않습니다.<br>"
                         "PC 를 막 켰다면 1~2분 안에 자동으로 시작됩니다.</p>"));
    EXPECT_FALSE(contains(page, "<title>")) << "the waiting page has no document title";
}

TEST(WaitPage, EscapesBrandAndAddress) {
    const std::string page =
        sv::core::wait_page("<b>A&B</b>", "http://x/\"><script>alert(1)</script>", sv::core::Role::client);
    EXPECT_TRUE(contains(page, "&lt;b&gt;A&amp;B&lt;/b&gt; 서버(http://x/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;)"));
    EXPECT_FALSE(contains(page, "<b>"));
    EXPECT_FALSE(contains(page, "<script>alert"));
}

TEST(WaitPage, DoesNotExpandFillInsInsideBrandOrAddress) {
    const std::string page = sv::core::wait_page("{{BUTTONS}}", "{{TITLE}}", sv::core::Role::client);
    EXPECT_TRUE(contains(page, "<p>{{BUTTONS}} 서버({{TITLE}})가"));
    EXPECT_EQ(count(page, ">다시 시도</button>"), 1u);
    EXPECT_EQ(count(page, "서버에 연결하는 중"), 1u);
}

// The window is painted in this colour before the engine draws: it must be
// the pages' own, or every start would flash another.
TEST(BuiltInPages, BackgroundIsTheColourTheWindowIsPaintedIn) {
    char colour[32];
    std::snprintf(colour, sizeof colour, "background: #%06x;", sv::core::PAGE_BACKGROUND);
    for (const std::string& page : {sv::core::setup_page("셀바린", sv::core::Role::none),
                                    sv::core::wait_page("셀바린", "http://127.0.0.1:8100", sv::core::Role::server)}) {
        const auto body = page.find("body {");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(page.find(colour, body), page.find("background:", body)) << "the body's background is " << colour;
    }
}

}  // namespace
