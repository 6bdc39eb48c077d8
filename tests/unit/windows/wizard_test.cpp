// The console set-up wizard as a process under Wine: selvarin_setup.exe (and
// selvarin.exe --setup, a program of the GUI subsystem) with SV_BASE at a
// temporary installation folder that holds the fake component built as
// sv_local.dll, answers fed through a file or typed into a pipe. Output, files
// and component calls are those of the Linux sessions; only the service step
// and the shortcut are this system's.
#include <string>

// First: the loopback server's header brings Winsock, which must come before windows.h.
#include "http_fixture.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../wizard_texts.hpp"
#include "child_process.hpp"
#include "fake_log.hpp"
#include "lock.hpp"
#include "tempdir.hpp"

namespace {

using json = nlohmann::ordered_json;
using sv::test::exists;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::write_file;
using win_test::Env;
using win_test::Outcome;
namespace fs = std::filesystem;

const std::string SETUP_EXE = win_test::absolute(SV_SETUP_EXE);
const std::string MAIN_EXE = win_test::absolute(SV_MAIN_EXE);
const std::string FAKE_COMPONENT = win_test::absolute(SV_FAKE_COMPONENT);

// ------------------------------------------------------------------ the texts

using namespace sv::test::wizard_texts;

}  // namespace

// The installation's service step on Windows: the batch file of the installation folder.
const std::string& sv::test::wizard_texts::service_step() {
    static const std::string step = "설치_서비스.bat";
    return step;
}

namespace {

const std::string SERVICE_STEP = sv::test::wizard_texts::service_step();

// The Desktop known folder: where the client set-up puts its shortcut.
std::string desktop() {
    PWSTR p = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, nullptr, &p))) dir = p;
    ::CoTaskMemFree(p);
    return sv::test::utf8_of(fs::path(dir));
}

std::vector<sv::test::FakeCall> calls(const std::string& log) { return sv::test::read_fake_log(log); }
std::vector<std::string> call_names(const std::string& log) { return sv::test::fake_call_names(log); }


class WinWizardTest : public ::testing::Test {
protected:
    TempDir base;     // the installation folder
    TempDir scratch;  // the fake's log, captured output
    std::string log = scratch / "calls.jsonl";
    std::string link = desktop() + "\\셀바린.url";

    void SetUp() override {
        fs::copy_file(sv::test::fs_path(FAKE_COMPONENT), sv::test::fs_path(base / "sv_local.dll"));
        std::error_code ec;
        fs::remove(sv::test::fs_path(link), ec);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(sv::test::fs_path(link), ec);
    }

    Env env(Env extra = {}) const {
        Env e{{"SV_BASE", base.path()},
              {"SV_FAKE_LOG", log},
              {"SV_FAKE_FAIL", std::nullopt},
              {"SV_FAKE_MAIN_STATUS", std::nullopt},
              // The wizard's default is the built-in address whatever this says.
              {"SV_CENTRAL_URL", "http://env.example"}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    Outcome wizard(const std::string& input, Env extra = {}) const {
        return win_test::run_process(SETUP_EXE, {}, input, env(std::move(extra)), scratch.path());
    }
    std::string file(const std::string& name) const { return read_file(base / name); }
};

// ------------------------------------------------------------------ server branch

TEST_F(WinWizardTest, WholeServerSession) {
    const Outcome o = wizard("1\n\n abc1 \n 행복치과 \n\nn\n\npassword1\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, server_session("http://127.0.0.1:8100"));

    EXPECT_EQ(file("sv_config.json"), SERVER_CONFIG_ABC1);
    EXPECT_EQ(file(AGENT_FILE), SERVER_AGENT_ABC1);
    const std::string pem = file("secrets\\server_private.pem");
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
    EXPECT_EQ(file("secrets\\server_private.pem"), pem);
    EXPECT_EQ(again.out.find(L_KEY), std::string::npos);
    EXPECT_NE(again.out.find(P_PW + "! 대표 계정: user exists (이미 있으면 그대로)\n"), std::string::npos) << again.out;
}

TEST_F(WinWizardTest, MainProgramsSetupRoleRunsTheSameWizard) {
    // selvarin.exe is a program of the GUI subsystem: given pipes and files, it
    // uses them, as a scripted install expects.
    const Outcome o = win_test::run_process(MAIN_EXE, {"--setup"}, "1\n\nabc1\n행복치과\n\nn\n\npassword1\n", env(),
                                            scratch.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, server_session("http://127.0.0.1:8100"));
    EXPECT_EQ(json::parse(file("sv_config.json")).at("clinic_name"), "행복치과");

    const Outcome bad = win_test::run_process(MAIN_EXE, {"--setup"}, "1\n", env(), scratch.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "설치 오류: 입력이 끝났습니다\n");
}

TEST_F(WinWizardTest, MissingComponentEndsTheWizardWithOneLine) {
    TempDir inst;  // an installation without the component, run from there
    fs::copy_file(sv::test::fs_path(SETUP_EXE), sv::test::fs_path(inst / "selvarin_setup.exe"));
    const Outcome o = win_test::run_process(inst / "selvarin_setup.exe", {}, "1\n\nabc1\n치과\n\nn\n\npassword1\n",
                                            env({{"SV_BASE", std::nullopt}}), scratch.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("설치 오류: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("sv_local.dll"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(inst.path()), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_EQ(o.out, TITLE + P_KIND + P_CENTRAL + P_CODE + P_NAME + P_PORT + P_LAN + L_KEY);
    EXPECT_FALSE(exists(inst / "sv_config.json"));
    EXPECT_TRUE(exists(inst / "secrets\\server_private.pem"));  // created once, and it stays
}

TEST_F(WinWizardTest, AnswersTypedIntoAPipeAfterEachPromptAndASecondWizardIsRefused) {
    // Each prompt shows before its answer is read, and the answer is read as
    // soon as its line is there.
    TempDir first_scratch, second_scratch;
    win_test::Running first(SETUP_EXE, {}, env(), first_scratch.path());
    for (const auto& [prompt, answer] : std::vector<std::pair<std::string, std::string>>{
             {P_KIND, "1"}, {P_CENTRAL, ""}, {P_CODE, "abc1"}, {P_NAME, "치과"}, {P_PORT, ""}, {P_LAN, "n"},
             {P_UID, ""}}) {
        ASSERT_TRUE(first.shows(prompt)) << first.output();
        first.type(answer + "\r\n");
    }
    ASSERT_TRUE(first.shows(P_PW));  // waiting for its password, the clinic registered

    EXPECT_FALSE(sv::platform::lock_installation(base.path(), 0));
    const std::string second_log = second_scratch / "calls.jsonl";
    const Outcome second = win_test::run_process(SETUP_EXE, {}, "1\n\nzzz9\n딴치과\n9000\nn\n\npassword2\n",
                                                 env({{"SV_FAKE_LOG", second_log}}), second_scratch.path());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "설치 오류: 다른 설정이 진행 중입니다 — 끝난 뒤 다시 시도하세요\n");
    EXPECT_EQ(second.out, TITLE);
    EXPECT_TRUE(calls(second_log).empty());

    first.type("pass");  // half a line: not yet an answer
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(first.shows(P_PW));
    first.type("word1\n");
    const Outcome done = first.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(calls(log).back().args, (nlohmann::json{"fake-master", "admin", "password1", "대표", true}));
    EXPECT_EQ(json::parse(file(AGENT_FILE)).at("central_url"), "http://127.0.0.1:8100");
}

// ------------------------------------------------------------------ client branch

// An HTTP server on 127.0.0.1 answering "/health" with `status`.
class HealthServer {
public:
    explicit HealthServer(int status)
        : server_([status](sv::test::Routes& s) {
              s.Get("/health", [status](const sv::test::Request&, sv::test::Response& res) { res.status = status; });
          }) {}
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

private:
    sv::test::HttpServer server_;
};

TEST_F(WinWizardTest, WholeClientSession) {
    HealthServer server(200);
    const std::string addr = "http://" + server.address();
    const Outcome o = wizard("2\n" + server.address() + "///\n ab1 \n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, TITLE + P_KIND + L_CLIENT + P_SERVER + P_CLIENT_CODE + l_shortcut(link) + l_board(addr) +
                         L_CLIENT_DONE);
    ASSERT_TRUE(exists(link));
    EXPECT_TRUE(has_line(read_file(link), "URL=" + addr + "/admin/login")) << read_file(link);
    EXPECT_EQ(file(AGENT_FILE), client_agent_ab1(addr));
    EXPECT_TRUE(calls(log).empty());
    EXPECT_FALSE(exists(base / "sv_config.json"));
}

TEST_F(WinWizardTest, AnswersSavedByNotepadReadTheSame) {
    // A byte order mark first and CR LF line ends: the first answer is still "2".
    HealthServer server(200);
    const std::string addr = "http://" + server.address();
    const Outcome o = wizard("\xEF\xBB\xBF" "2\r\n" + server.address() + "\r\nab1\r\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, TITLE + P_KIND + L_CLIENT + P_SERVER + P_CLIENT_CODE + l_shortcut(link) + l_board(addr) +
                         L_CLIENT_DONE);
    EXPECT_EQ(json::parse(file(AGENT_FILE)).at("clinic_code"), "AB1");
}

TEST_F(WinWizardTest, FailedHealthCheckDeclinedWritesNothing) {
    HealthServer not_found(404);
    sv::test::ClosedPort closed;
    struct Case {
        std::string typed, why, answer;
    };
    const Case cases[] = {
        {closed.address(), "연결 거부", "n"},
        {not_found.address(), "HTTP 404", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed + " " + c.answer);
        const Outcome o = wizard("2\n" + c.typed + "\n" + c.answer + "\n");
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, TITLE + P_KIND + L_CLIENT + P_SERVER + l_unreachable(c.why) + P_GO_ON);
        EXPECT_FALSE(exists(link));
        EXPECT_FALSE(exists(base / AGENT_FILE));
    }
}

TEST_F(WinWizardTest, EndOfInputAtAnyQuestionLeavesTheFilesAsTheyWere) {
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
            EXPECT_FALSE(exists(link));
        }
    }
    EXPECT_EQ(call_names(log).back(), "clinic_api_key");
}

}  // namespace

namespace {

// Without administrator rights (an administrator's usual token under UAC, or a
// user's), a scripted wizard cannot be asked at a prompt: it is refused before
// its first question, and nothing changes. With a person at a console it asks
// for the rights instead (shown on a Windows PC: Wine gives a pipe no console).
TEST_F(WinWizardTest, WithoutAdministratorRightsAScriptedSetUpChangesNothing) {
    const std::string answers = "1\n\nabc1\n행복치과\n\nn\n\npassword1\n";
    for (const auto& [exe, args] : {std::pair<std::string, std::vector<std::string>>{SETUP_EXE, {}},
                                    {MAIN_EXE, {"--setup"}}}) {
        SCOPED_TRACE(exe);
        const Outcome o = win_test::run_process(exe, args, answers, env(), scratch.path(), win_test::Rights::limited);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err,
                  "설치 오류: 관리자 권한이 필요합니다 — 관리자 권한으로 연 명령 프롬프트에서 실행하세요. 바뀐 것은 없습니다\n");
        EXPECT_EQ(o.out, "") << "a question was asked";
        std::vector<std::string> there;
        for (const auto& e : fs::directory_iterator(sv::test::fs_path(base.path())))
            there.push_back(sv::test::utf8_of(e.path().filename()));
        EXPECT_EQ(there, std::vector<std::string>{"sv_local.dll"});
        EXPECT_TRUE(call_names(log).empty());
    }
}

}  // namespace
