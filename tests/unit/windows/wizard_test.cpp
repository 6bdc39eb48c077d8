// The console set-up wizard as a process under Wine: this system's runner of
// the shared tests (wizard_test.cpp), selvarin_setup.exe and selvarin.exe
// --setup (a program of the GUI subsystem) with the fake component built as
// sv_local.dll, and what only this system has: answers typed into a pipe,
// answers saved by Notepad, and a set-up without administrator rights.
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
#include "wizard_fixture.hpp"

namespace {

using json = nlohmann::ordered_json;
using sv::test::exists;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::write_file;
using sv::test::wizard::HealthServer;
using sv::test::wizard::WizardTest;
namespace fs = std::filesystem;

using namespace sv::test::wizard_texts;

}  // namespace

// The installation's service step on Windows: the batch file of the installation folder.
const std::string& sv::test::wizard_texts::service_step() {
    static const std::string step = "설치_서비스.bat";
    return step;
}

namespace {

const std::string SETUP_EXE = win_test::absolute(SV_SETUP_EXE);
const std::string MAIN_EXE = win_test::absolute(SV_MAIN_EXE);

std::vector<sv::test::FakeCall> calls(const std::string& log) { return sv::test::read_fake_log(log); }
std::vector<std::string> call_names(const std::string& log) { return sv::test::fake_call_names(log); }

TEST_F(WizardTest, AnswersTypedIntoAPipeAfterEachPromptAndASecondWizardIsRefused) {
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
    const win_test::Outcome second = win_test::run_process(SETUP_EXE, {}, "1\n\nzzz9\n딴치과\n9000\nn\n\npassword2\n",
                                                 env({{"SV_FAKE_LOG", second_log}}), second_scratch.path());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "설치 오류: 다른 설정이 진행 중입니다 — 끝난 뒤 다시 시도하세요\n");
    EXPECT_EQ(second.out, TITLE);
    EXPECT_TRUE(calls(second_log).empty());

    first.type("pass");  // half a line: not yet an answer
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(first.shows(P_PW));
    first.type("word1\n");
    const win_test::Outcome done = first.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(calls(log).back().args, (nlohmann::json{"fake-master", "admin", "password1", "대표", true}));
    EXPECT_EQ(json::parse(file(AGENT_FILE)).at("central_url"), "http://127.0.0.1:8100");
}

TEST_F(WizardTest, AnswersSavedByNotepadReadTheSame) {
    // A byte order mark first and CR LF line ends: the first answer is still "2".
    HealthServer server(200);
    const std::string addr = "http://" + server.address();
    const sv::test::wizard::Outcome o = wizard("\xEF\xBB\xBF" "2\r\n" + server.address() + "\r\nab1\r\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, TITLE + P_KIND + L_CLIENT + P_SERVER + P_CLIENT_CODE + l_shortcut(desktop->link()) + l_board(addr) +
                         L_CLIENT_DONE);
    EXPECT_EQ(json::parse(file(AGENT_FILE)).at("clinic_code"), "AB1");
}

// Without administrator rights (an administrator's usual token under UAC, or a
// user's), a scripted wizard cannot be asked at a prompt: it is refused before
// its first question, and nothing changes. With a person at a console it asks
// for the rights instead (shown on a Windows PC: Wine gives a pipe no console).
TEST_F(WizardTest, WithoutAdministratorRightsAScriptedSetUpChangesNothing) {
    const std::string answers = "1\n\nabc1\n행복치과\n\nn\n\npassword1\n";
    for (const auto& [exe, args] : {std::pair<std::string, std::vector<std::string>>{SETUP_EXE, {}},
                                    {MAIN_EXE, {"--setup"}}}) {
        SCOPED_TRACE(exe);
        const win_test::Outcome o = win_test::run_process(exe, args, answers, env(), scratch.path(), win_test::Rights::limited);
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

// ------------------------------------------------------------------ this system's runner

namespace sv::test::wizard {

namespace {

// The Desktop known folder: where the client set-up puts its shortcut.
std::string desktop_folder() {
    PWSTR p = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, nullptr, &p))) dir = p;
    ::CoTaskMemFree(p);
    return sv::test::utf8_of(fs::path(dir));
}

class KnownDesktop : public Desktop {
public:
    KnownDesktop() : link_(desktop_folder() + "\\셀바린.url") { remove(); }
    ~KnownDesktop() override { remove(); }
    Env env() const override { return {}; }
    std::string link() const override { return link_; }
    bool untouched() const override { return !sv::test::exists(link_); }

private:
    void remove() const {
        std::error_code ec;
        fs::remove(sv::test::fs_path(link_), ec);
    }
    std::string link_;
};

}  // namespace

Outcome run(const std::string& exe, const std::vector<std::string>& args, const std::string& input, const Env& env,
            const std::string& scratch) {
    const win_test::Outcome o = win_test::run_process(exe, args, input, env, scratch);
    return {o.status, o.out, o.err};
}

const std::string& setup_exe() {
    static const std::string path = win_test::absolute(SV_SETUP_EXE);
    return path;
}
const std::string& main_exe() {
    static const std::string path = win_test::absolute(SV_MAIN_EXE);
    return path;
}
const std::string& fake_component() {
    static const std::string path = win_test::absolute(SV_FAKE_COMPONENT);
    return path;
}
const std::string COMPONENT_FILE = "sv_local.dll";
const std::string SETUP_FILE = "selvarin_setup.exe";

void copy_program(const std::string& from, const std::string& to) {
    fs::copy_file(sv::test::fs_path(from), sv::test::fs_path(to));
}

// The prefix has one Desktop, whatever the home folder.
std::unique_ptr<Desktop> desktop(const std::string&) { return std::make_unique<KnownDesktop>(); }

}  // namespace sv::test::wizard
