// The console set-up wizard as a process, what every system's build does
// alike: selvarin_setup (and selvarin --setup) with SV_BASE at a temporary
// installation folder that holds the fake component, answers fed through a
// file. Each system's runner (wizard_runner.hpp) starts the programs and
// holds the user's desktop; what only one system has is in its own file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// First: the loopback server's header brings Winsock, which must come before windows.h.
#include "http_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_log.hpp"
#include "tempdir.hpp"
#include "wizard_fixture.hpp"
#include "wizard_texts.hpp"

namespace {

using json = nlohmann::ordered_json;
using sv::test::exists;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::write_file;
using sv::test::wizard::Outcome;
using sv::test::wizard::WizardTest;
using namespace sv::test::wizard_texts;
namespace fs = std::filesystem;
namespace wiz = sv::test::wizard;

std::vector<sv::test::FakeCall> calls(const std::string& log) { return sv::test::read_fake_log(log); }
std::vector<std::string> call_names(const std::string& log) { return sv::test::fake_call_names(log); }

// ------------------------------------------------------------------ server branch

TEST_F(WizardTest, WholeServerSession) {
    const Outcome o = wizard("1\n\n abc1 \n 행복치과 \n\nn\n\npassword1\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, server_session("http://127.0.0.1:8100"));

    EXPECT_EQ(file("sv_config.json"), SERVER_CONFIG_ABC1);
    EXPECT_EQ(file(AGENT_FILE), SERVER_AGENT_ABC1);
    const std::string pem = read_file(key_file());
    EXPECT_EQ(pem.size(), 29u + 64u + 29u);
    EXPECT_EQ(pem.substr(0, 29), "-----BEGIN PRIVATE KEY-----\r\n");

    const auto c = calls(log);
    ASSERT_EQ(call_names(log),
              (std::vector<std::string>{"register_clinic", "clinic_api_key", "master_scope", "user_create"}));
    EXPECT_EQ(c[0].args, (nlohmann::json{"ABC1", "행복치과", ""}));
    const nlohmann::json& env = c[0].env;
    EXPECT_EQ(env.at("SV_CLINIC_CODE"), "ABC1");
    EXPECT_EQ(env.at("SV_CENTRAL_URL"), "https://central.selvarin.kr");
    EXPECT_EQ(env.at("SV_TRUST_PROXY"), "0");
    EXPECT_EQ(env.at("DENTWEB_DATA_DIR"), base / "server_data");
    EXPECT_EQ(env.at("SV_DATA_DIR"), base / "server_data");
    EXPECT_EQ(env.at("DENTWEB_HIDE_MOCK"), "1");
    EXPECT_EQ(c[3].args, (nlohmann::json{"fake-master", "admin", "password1", "대표", true}));
    // The component may read its configuration at any call: it is there by the first.
    for (const auto& call : c)
        EXPECT_EQ(call.files, (nlohmann::json{{"sv_config.json", true}, {"secrets/server_private.pem", true}})) << call.call;

    // A second run keeps the key (and says nothing of it) and the existing account.
    const Outcome again = wizard("1\n\nabc1\n행복치과\n\nn\n\npassword1\n", {{"SV_FAKE_FAIL", "user_exists"}});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(key_file()), pem);
    EXPECT_EQ(again.out.find(L_KEY), std::string::npos);
    EXPECT_NE(again.out.find(P_PW + "! 대표 계정: user exists (이미 있으면 그대로)\n" + l_agent("http://127.0.0.1:8100")),
              std::string::npos)
        << again.out;
}

TEST_F(WizardTest, MissingComponentEndsTheWizardWithOneLine) {
    TempDir inst;  // an installation without the component, run from there
    wiz::copy_program(wiz::setup_exe(), inst / wiz::SETUP_FILE);
    const Outcome o = wiz::run(inst / wiz::SETUP_FILE, {}, "1\n\nabc1\n치과\n\nn\n\npassword1\n",
                               env({{"SV_BASE", std::nullopt}}), scratch.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("설치 오류: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(wiz::COMPONENT_FILE), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(inst.path()), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_EQ(o.out, TITLE + P_KIND + P_CENTRAL + P_CODE + P_NAME + P_PORT + P_LAN + L_KEY);
    EXPECT_FALSE(exists(inst / "sv_config.json"));
    EXPECT_TRUE(exists(wiz::key_file_in(inst)));  // created once, and it stays
}

TEST_F(WizardTest, MainProgramsSetupRoleRunsTheSameWizard) {
    // On Windows selvarin.exe is a program of the GUI subsystem: given pipes
    // and files, it uses them, as a scripted install expects.
    const Outcome o = wiz::run(wiz::main_exe(), {"--setup"}, "1\n\nabc1\n행복치과\n\nn\n\npassword1\n", env(),
                               scratch.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, server_session("http://127.0.0.1:8100"));
    EXPECT_EQ(json::parse(file("sv_config.json")).at("clinic_name"), "행복치과");

    const Outcome bad = wiz::run(wiz::main_exe(), {"--setup"}, "1\n", env(), scratch.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "설치 오류: 입력이 끝났습니다\n");
}

// ------------------------------------------------------------------ client branch

TEST_F(WizardTest, WholeClientSession) {
    wiz::HealthServer server(200);
    const std::string addr = "http://" + server.address();  // no port is added, none is missing here
    const Outcome o = wizard("2\n" + server.address() + "///\n ab1 \n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string link = desktop->link();
    EXPECT_EQ(o.out, TITLE + P_KIND + L_CLIENT + P_SERVER + P_CLIENT_CODE + l_shortcut(link) + l_board(addr) +
                         L_CLIENT_DONE);
    ASSERT_TRUE(exists(link));
    EXPECT_TRUE(has_line(read_file(link), "URL=" + addr + "/admin/login")) << read_file(link);
    EXPECT_EQ(file(AGENT_FILE), client_agent_ab1(addr));
    EXPECT_TRUE(calls(log).empty());
    EXPECT_FALSE(exists(base / "sv_config.json"));
}

// A health check that fails, and the answer to "go on?" that declines.
struct Declined {
    const char* name;
    int status;  // the server's answer to "/health"; 0: nothing listens
    std::string why, answer;
};

void PrintTo(const Declined& d, std::ostream* os) { *os << d.name; }

class DeclinedCheck : public WizardTest, public testing::WithParamInterface<Declined> {};

TEST_P(DeclinedCheck, FailedHealthCheckDeclinedWritesNothing) {
    const Declined& c = GetParam();
    std::optional<wiz::HealthServer> server;
    std::optional<sv::test::ClosedPort> closed;
    std::string typed;
    if (c.status == 0) {
        closed.emplace();
        typed = closed->address();
    } else {
        server.emplace(c.status);
        typed = server->address();
    }
    const Outcome o = wizard("2\n" + typed + "\n" + c.answer + "\n");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, TITLE + P_KIND + L_CLIENT + P_SERVER + l_unreachable(c.why) + P_GO_ON);
    EXPECT_TRUE(desktop->untouched());
    EXPECT_FALSE(exists(base / AGENT_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    WizardTest, DeclinedCheck,
    testing::Values(Declined{"RefusedAnsweredNo", 0, "연결 거부", "n"},
                    Declined{"RefusedAnsweredNothing", 0, "연결 거부", ""},
                    Declined{"RefusedAnsweredInKorean", 0, "연결 거부", "예"},
                    Declined{"NotFoundAnsweredNo", 404, "HTTP 404", "no"},
                    // Neither 200 nor a failure: asked like one.
                    Declined{"NoContentAnsweredNothing", 204, "HTTP 204", ""}),
    [](const testing::TestParamInfo<Declined>& info) { return std::string(info.param.name); });

TEST_F(WizardTest, EndOfInputAtAnyQuestionLeavesTheFilesAsTheyWere) {
    // The end of a pipe or file, however the system reports it, is the end of the answers.
    sv::test::ClosedPort closed;  // the client branch then asks whether to go on
    for (const auto& c : answers_of_each_branch(closed.address())) {
        for (std::size_t given = 0; given < c.answers.size(); ++given) {
            SCOPED_TRACE(std::string(c.branch) + ", answers given: " + std::to_string(given));
            write_file(base / "sv_config.json", OLD_CONFIG);
            write_file(base / AGENT_FILE, OLD_AGENT);
            std::string input;
            for (std::size_t i = 0; i < given; ++i) input += c.answers[i] + "\n";
            const Outcome o = wizard(input);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, "설치 오류: 입력이 끝났습니다\n");
            EXPECT_EQ(file("sv_config.json"), OLD_CONFIG);
            EXPECT_EQ(file(AGENT_FILE), OLD_AGENT);
            EXPECT_TRUE(desktop->untouched());  // no shortcut either
        }
    }
    // The clinic was registered before the password was asked; that stays.
    EXPECT_EQ(call_names(log).back(), "clinic_api_key");
}

}  // namespace
