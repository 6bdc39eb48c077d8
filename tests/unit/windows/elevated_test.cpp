// A set-up the desktop app asks for, run in a process of ours with
// administrator rights: the request and the answer go through the channel
// (never a command line), the set-up runs there with the installation folder
// and the fake component, and a process that the prompt gave no rights changes
// nothing and says so. Under Wine the prompt runs the program with the asking
// process's own rights: asked from a process without them (an administrator's
// usual token under UAC), the started one has none either.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "fake_log.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using sv::test::TempDir;
using win_test::Env;
using win_test::Rights;

const std::string HOST = win_test::absolute(SV_ELEVATED_HOST);
const std::string FAKE_COMPONENT = win_test::absolute(SV_FAKE_COMPONENT);

class Elevated : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(sv::test::fs_path(FAKE_COMPONENT), sv::test::fs_path(base / "sv_local.dll"));
    }
    win_test::Outcome ask(const std::string& method, const json& arg, Rights rights, const Env& more = {}) {
        Env env{{"SV_BASE", base.path()}, {"SV_FAKE_LOG", log}, {"SV_FAKE_FAIL", std::nullopt},
                {"SV_CENTRAL_URL", "https://central.example.invalid"}, {"SV_ELEVATED_ARG", arg.dump()}};
        for (const auto& [k, v] : more) env[k] = v;
        return win_test::run_process(HOST, {"change", method}, "", env, scratch.path(), rights);
    }
    TempDir base, scratch;
    const std::string log = scratch / "calls.jsonl";
    const json server = {{"code", "seoul01"}, {"name", "서울치과"}, {"pw", "password-1"}, {"port", "9001"}, {"lan", "n"}};
};

TEST_F(Elevated, TheSetUpRunsInTheProcessWithTheRightsAndAnswersThroughTheChannel) {
    const auto o = ask("setup_server", server, Rights::same);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    const json r = json::parse(o.out);
    EXPECT_EQ(r, (json{{"ok", true}, {"msg", "서버 PC 설정이 끝났습니다"}, {"url", "http://127.0.0.1:9001"}}));
    // Written where the asking process has its installation, with its central address.
    const json cfg = json::parse(sv::test::read_file(base / "sv_config.json"));
    EXPECT_EQ(cfg["clinic_code"], "SEOUL01");
    EXPECT_EQ(cfg["clinic_name"], "서울치과");
    EXPECT_EQ(cfg["port"], 9001);
    EXPECT_EQ(cfg["central_url"], "https://central.example.invalid");
    EXPECT_EQ(sv::test::fake_call_names(log),
              (std::vector<std::string>{"register_clinic", "clinic_api_key", "master_scope", "user_create"}));

    // What the set-up refuses, and what fails in it, reach the asking end.
    EXPECT_EQ(json::parse(ask("setup_server", {{"code", "서울"}, {"name", "x"}, {"pw", "password-1"}}, Rights::same).out),
              (json{{"ok", false}, {"msg", "병원코드는 영문·숫자만"}}));
    const auto failed = ask("setup_server", server, Rights::same, {{"SV_FAKE_FAIL", "register_clinic"}});
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.out.rfind("error: ", 0), 0u) << failed.out;
    EXPECT_NE(failed.out.find("가짜 실패: register_clinic"), std::string::npos) << failed.out;
}

TEST_F(Elevated, AProcessThePromptGaveNoRightsChangesNothingAndSaysSo) {
    const auto o = ask("setup_server", server, Rights::limited);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(json::parse(o.out),
              (json{{"ok", false},
                    {"msg", "관리자 권한으로 실행되지 않아 아무것도 바꾸지 않았습니다 — 관리자 계정으로 다시 시도하세요"}}));
    EXPECT_FALSE(fs::exists(sv::test::fs_path(base / "sv_config.json")));
    EXPECT_TRUE(sv::test::fake_call_names(log).empty());
}

}  // namespace
