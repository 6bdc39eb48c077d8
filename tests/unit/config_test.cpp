#include <gtest/gtest.h>

#include <map>
#include <string>

#include "process.hpp"
#include "sv_config.hpp"

namespace {

using Env = std::map<std::string, std::string>;

sv::config::Settings with(const Env& env) {
    return sv::config::derive([&](const char* k) -> const char* {
        auto it = env.find(k);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

}  // namespace

TEST(Config, Defaults) {
    auto s = with({});
    EXPECT_EQ(s.BRAND, "셀바린");
    EXPECT_EQ(s.LOCAL_URL, "http://127.0.0.1:8100");
    EXPECT_EQ(s.CENTRAL_URL, sv::config::DEFAULT_CENTRAL_URL);
    EXPECT_EQ(s.CENTRAL_URL.rfind("https://", 0), 0u);
    EXPECT_EQ(s.AGENT_DL_URL, s.CENTRAL_URL + "/static/agent");
    EXPECT_EQ(s.DOWNLOAD_URL, s.CENTRAL_URL + "/download/");
    EXPECT_EQ(s.AGENT_EXE, "selvarin_agent.exe");
    EXPECT_EQ(s.BOARD_EXE, "selvarin_board.exe");
    EXPECT_EQ(s.FIX_BAT, "selvarin_fix.bat");
}

TEST(Config, EnvironmentRules) {
    struct Case {
        const char* what;
        Env env;
        std::string brand, local, central;
    } cases[] = {
        {"empty brand is honoured", {{"SV_BRAND", ""}}, "", "http://127.0.0.1:8100", sv::config::DEFAULT_CENTRAL_URL},
        {"brand", {{"SV_BRAND", "덴탈뷰"}}, "덴탈뷰", "http://127.0.0.1:8100", sv::config::DEFAULT_CENTRAL_URL},
        {"empty urls count as unset", {{"SV_LOCAL_URL", ""}, {"SV_CENTRAL_URL", ""}},
         "셀바린", "http://127.0.0.1:8100", sv::config::DEFAULT_CENTRAL_URL},
        {"all trailing slashes go", {{"SV_LOCAL_URL", "http://10.0.0.5:9000///"}},
         "셀바린", "http://10.0.0.5:9000", sv::config::DEFAULT_CENTRAL_URL},
        {"older name when new unset", {{"DENTWEB_PUBLIC_URL", "http://a:1/"}}, "셀바린", "http://a:1",
         sv::config::DEFAULT_CENTRAL_URL},
        {"older name when new empty", {{"SV_LOCAL_URL", ""}, {"DENTWEB_PUBLIC_URL", "http://a:1"}}, "셀바린",
         "http://a:1", sv::config::DEFAULT_CENTRAL_URL},
        {"new name wins", {{"SV_LOCAL_URL", "http://b:2"}, {"DENTWEB_PUBLIC_URL", "http://a:1"}}, "셀바린",
         "http://b:2", sv::config::DEFAULT_CENTRAL_URL},
        {"'//' is set, then empty; older not consulted",
         {{"SV_LOCAL_URL", "//"}, {"DENTWEB_PUBLIC_URL", "http://a:1"}}, "셀바린", "", sv::config::DEFAULT_CENTRAL_URL},
        {"central '/' is set, then empty", {{"SV_CENTRAL_URL", "/"}}, "셀바린", "http://127.0.0.1:8100", ""},
        {"central override", {{"SV_CENTRAL_URL", "https://c.example/"}}, "셀바린", "http://127.0.0.1:8100",
         "https://c.example"},
    };
    for (const auto& c : cases) {
        auto s = with(c.env);
        EXPECT_EQ(s.BRAND, c.brand) << c.what;
        EXPECT_EQ(s.LOCAL_URL, c.local) << c.what;
        EXPECT_EQ(s.CENTRAL_URL, c.central) << c.what;
        EXPECT_EQ(s.AGENT_DL_URL, c.central + "/static/agent") << c.what;
    }
}

TEST(Config, FixedAtFirstUse) {
    sv::platform::set_env("SV_BRAND", "처음");
    const auto& first = sv::config::settings();
    sv::platform::set_env("SV_BRAND", "나중");
    EXPECT_EQ(sv::config::settings().BRAND, "처음");
    EXPECT_EQ(&first, &sv::config::settings());
}
