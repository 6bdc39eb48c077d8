// The console set-up wizard as a process on Linux: this system's runner of the
// shared tests (wizard_test.cpp), and what only this system has: the desktop
// folder the desktop names, answers typed on a pseudo-terminal, signals, a
// network and a disk of its own, the installation folder found from a link.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_log.hpp"
#include "http_fixture.hpp"
#include "lock.hpp"
#include "network.hpp"
#include "tempdir.hpp"
#include "wizard_fixture.hpp"
#include "wizard_texts.hpp"

extern char** environ;

namespace {

using json = nlohmann::ordered_json;
using sv::test::exists;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::write_file;
namespace fs = std::filesystem;

// ------------------------------------------------------------------ the texts

using namespace sv::test::wizard_texts;

}  // namespace

// The installation's service step as this system names it: the command the
// package installs (a batch file of that name does not exist here).
const std::string& sv::test::wizard_texts::service_step() {
    static const std::string step = "sudo selvarin-install-service";
    return step;
}

namespace {

const std::string SERVICE_STEP = sv::test::wizard_texts::service_step();

// ------------------------------------------------------------------ running the wizard

using sv::test::wizard::Env;
using sv::test::wizard::HealthServer;
using sv::test::wizard::Outcome;
using sv::test::wizard::WizardTest;

// The current environment with `changes` applied (nullopt removes a variable).
std::vector<std::string> environment(const Env& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!changes.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
    }
    for (const auto& [k, v] : changes)
        if (v) out.push_back(k + "=" + *v);
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

Outcome run_process(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
                    const Env& env, const std::string& scratch) {
    return sv::test::wizard::run(exe, args, input, env, scratch);
}

// A process started with a pipe as its standard input, typed into bit by bit,
// its output going to files in `scratch`.
class Running {
public:
    Running(const std::string& exe, const Env& env, const std::string& scratch) : Running(exe, {}, env, scratch) {}
    Running(const std::string& exe, const std::vector<std::string>& args, const Env& env, const std::string& scratch)
        : out_(scratch + "/stdout"), err_(scratch + "/stderr") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        in_ = fds[1];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        auto envs = environment(env);
        auto cargv = c_strings(argv), cenv = c_strings(envs);
        const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        if (rc != 0) throw std::runtime_error("spawn failed");
    }
    ~Running() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }
    void type(const std::string& text) const {
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write failed");
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    // True once the output ends with `text`, within a minute.
    bool shows(const std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            const std::string out = exists(out_) ? read_file(out_) : "";
            if (out.size() >= text.size() && out.compare(out.size() - text.size(), text.size(), text) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Ends the input and waits for the process.
    Outcome finish() {
        Outcome o;
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        int ws = 0;
        waitpid(pid_, &ws, 0);
        pid_ = -1;
        o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        o.out = read_file(out_);
        o.err = read_file(err_);
        return o;
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int in_ = -1;
};

std::vector<sv::test::FakeCall> calls(const std::string& log) { return sv::test::read_fake_log(log); }
std::vector<std::string> call_names(const std::string& log) { return sv::test::fake_call_names(log); }

// ------------------------------------------------------------------ server branch

TEST_F(WizardTest, EveryStoreCallFindsTheConfigurationKeyAndEnvironmentInPlace) {
    // The component may read its configuration when it is first used.
    for (const bool set_up_before : {false, true}) {
        SCOPED_TRACE(set_up_before ? "a PC set up before" : "a new PC");
        fs::remove(log);
        if (set_up_before) {
            write_file(base / "sv_config.json", OLD_CONFIG);
            write_file(base / AGENT_FILE, OLD_AGENT);
        }
        const Outcome o = wizard("1\n\nabc1\n행복치과\n\nn\n\npassword1\n");
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_EQ(call_names(log),
                  (std::vector<std::string>{"register_clinic", "clinic_api_key", "master_scope", "user_create"}));
        for (const auto& c : calls(log)) {
            SCOPED_TRACE(c.call);
            EXPECT_EQ(c.files, (nlohmann::json{{"sv_config.json", true}, {"secrets/server_private.pem", true}}));
            EXPECT_EQ(c.env.at("SV_CLINIC_CODE"), "ABC1");
            EXPECT_EQ(c.env.at("SV_DATA_DIR"), base / "server_data");
        }
        EXPECT_EQ(file("sv_config.json"), SERVER_CONFIG_ABC1);
    }
}

TEST_F(WizardTest, CentralAddressAndClinicCodeAreTakenAsAnswered) {
    write_file(base / AGENT_FILE, "{\r\n  \"client_only\": true,\r\n  \"board\": \"x\"\r\n}");
    const Outcome o = wizard("\nhttps://c.example///\nstraße-1\n치과\n8200\nN\nboss\n가나다라마바사아\n");
    ASSERT_EQ(o.status, 0) << o.err;
    const json cfg = json::parse(file("sv_config.json"));
    EXPECT_EQ(cfg.at("central_url"), "https://c.example///");  // not trimmed of its "/"
    EXPECT_EQ(cfg.at("clinic_code"), "STRASSE-1");              // upper case, not checked
    EXPECT_EQ(cfg.at("port"), 8200);
    EXPECT_EQ(calls(log)[0].env.at("SV_CENTRAL_URL"), "https://c.example///");
    EXPECT_EQ(calls(log)[3].args[1], "boss");
    // client_only stays where it was; the wizard's members follow.
    EXPECT_EQ(file(AGENT_FILE),
              "{\r\n"
              "  \"client_only\": true,\r\n"
              "  \"board\": \"x\",\r\n"
              "  \"clinic_code\": \"STRASSE-1\",\r\n"
              "  \"clinic_name\": \"치과\",\r\n"
              "  \"central_url\": \"http://127.0.0.1:8200\",\r\n"
              "  \"central_key\": \"key-STRASSE-1\",\r\n"
              "  \"send_full_report\": true\r\n"
              "}");
}

TEST_F(WizardTest, FirstAnswerChoosesTheBranch) {
    struct Case {
        const char* answer;
        bool client;
    };
    const Case cases[] = {{"1", false}, {"", false}, {"3", false}, {"12", false}, {"서버", false},
                          {"2", true},  {"20", true}, {" 2 ", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const Outcome o = wizard(std::string(c.answer) + "\n");  // the input ends at the next question
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, TITLE + P_KIND + (c.client ? L_CLIENT + P_SERVER : P_CENTRAL) + "\n");
    }
}

TEST_F(WizardTest, PortAnswers) {
    const std::pair<const char*, long long> cases[] = {{"", 8100},           {"  ", 8100},    {"9000", 9000},
                                                       {" +9001 ", 9001},   {"８１２３", 8123}, {"1", 1},
                                                       {"65535", 65535}};
    for (const auto& [answer, port] : cases) {
        SCOPED_TRACE(answer);
        const Outcome o = wizard("1\n\nabc1\n치과\n" + std::string(answer) + "\nn\n\npassword1\n");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(json::parse(file("sv_config.json")).at("port"), port);
        EXPECT_NE(o.out.find(l_agent("http://127.0.0.1:" + std::to_string(port))), std::string::npos);
    }
}

TEST_F(WizardTest, PortThatIsNotAUsableWholeNumberEndsTheWizard) {
    const std::pair<const char*, const char*> cases[] = {
        {"80a", "포트는 숫자여야 합니다"},        {"8100.5", "포트는 숫자여야 합니다"},
        {"팔천", "포트는 숫자여야 합니다"},       {"0", "포트는 1~65535 사이의 숫자여야 합니다"},
        {"-1", "포트는 1~65535 사이의 숫자여야 합니다"}, {"65536", "포트는 1~65535 사이의 숫자여야 합니다"},
        {"70000", "포트는 1~65535 사이의 숫자여야 합니다"},
    };
    for (const auto& [answer, why] : cases) {
        SCOPED_TRACE(answer);
        const Outcome o = wizard("1\n\nabc1\n치과\n" + std::string(answer) + "\nn\n\npassword1\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "설치 오류: " + std::string(why) + ": " + answer + "\n");
        EXPECT_EQ(o.out, TITLE + P_KIND + P_CENTRAL + P_CODE + P_NAME + P_PORT);
        EXPECT_FALSE(exists(base / "sv_config.json"));
        EXPECT_TRUE(calls(log).empty());
    }
}

TEST_F(WizardTest, LanAnswers) {
    const std::pair<const char*, bool> cases[] = {{"", true}, {"y", true}, {"Yes", true}, {"예", false},
                                                  {"n", false}, {"ok", false}};
    for (const auto& [answer, lan] : cases) {
        SCOPED_TRACE(answer);
        const Outcome o = wizard("1\n\nabc1\n치과\n\n" + std::string(answer) + "\n\npassword1\n");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(json::parse(file("sv_config.json")).at("lan"), lan);
        const std::string local = json::parse(file(AGENT_FILE)).at("central_url");
        EXPECT_EQ(local, "http://" + (lan ? sv::platform::lan_ip() : std::string("127.0.0.1")) + ":8100");
        EXPECT_NE(o.out.find(l_agent(local) + l_done(local)), std::string::npos);
    }
}

TEST_F(WizardTest, LanSharingWithoutAnyRouteUsesTheLoopbackAddress) {
    // A network namespace of its own has no route at all.
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -rn is not available here";
    const Outcome o = run_process("/usr/bin/unshare", {"-rn", SV_SETUP_EXE}, "1\n\nabc1\n치과\n\ny\n\npassword1\n",
                                  env(), scratch.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json::parse(file("sv_config.json")).at("lan"), true);
    EXPECT_EQ(json::parse(file(AGENT_FILE)).at("central_url"), "http://127.0.0.1:8100");
}

TEST_F(WizardTest, ShortPasswordIsAskedAgainAfterTheClinicIsRegistered) {
    // Seven characters that are 21 bytes, then eight.
    const Outcome o = wizard("1\n\nabc1\n치과\n\nn\n\n가나다라마바사\n  short  \n가나다라마바사아\n");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string before_password =
        TITLE + P_KIND + P_CENTRAL + P_CODE + P_NAME + P_PORT + P_LAN + L_KEY + L_REGISTERED + L_OWNER + P_UID;
    EXPECT_EQ(o.out, before_password + P_PW + L_SHORT + P_PW + L_SHORT + P_PW + L_OWNER_OK +
                         l_agent("http://127.0.0.1:8100") + l_done("http://127.0.0.1:8100"));
    EXPECT_EQ(calls(log).back().args[2], "가나다라마바사아");
}


TEST_F(WizardTest, OwnerAccountFailureIsPrintedAndGoesOnUnlessTheComponentTellsThereIsNone) {
    struct Case {
        const char* what;
        const char* component;  // copied in as the installation's sv_local.so
        const char* fail;       // SV_FAKE_FAIL
        const char* kept;       // the store's message, printed, when the wizard goes on; nullptr when it fails
    };
    const Case cases[] = {
        {"a taken id", SV_FAKE_COMPONENT, "user_exists", "user exists"},
        {"a taken id, a component that cannot tell", SV_OLDER_FAKE_COMPONENT, "user_exists", "user exists"},
        {"a failure, a component that cannot tell", SV_OLDER_FAKE_COMPONENT, "user_create", "가짜 실패: user_create"},
        {"a failure, no account there", SV_FAKE_COMPONENT, "user_create", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::copy_file(c.component, base / "sv_local.so", fs::copy_options::overwrite_existing);
        write_file(base / "sv_config.json", OLD_CONFIG);
        write_file(base / AGENT_FILE, OLD_AGENT);
        const Outcome o = wizard("1\n\nabc1\n행복치과\n\nn\n\npassword1\n", {{"SV_FAKE_FAIL", c.fail}});
        const std::string upto =
            TITLE + P_KIND + P_CENTRAL + P_CODE + P_NAME + P_PORT + P_LAN + L_REGISTERED + L_OWNER + P_UID + P_PW;
        std::string shown = o.out;  // the key is made on the first run only
        if (const auto at = shown.find(L_KEY); at != std::string::npos) shown.erase(at, L_KEY.size());
        if (c.kept) {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(shown, upto + "! 대표 계정: " + c.kept + " (이미 있으면 그대로)\n" + l_agent("http://127.0.0.1:8100") +
                                 l_done("http://127.0.0.1:8100"));
            EXPECT_EQ(file("sv_config.json"), SERVER_CONFIG_ABC1);  // as the re-run says
            EXPECT_EQ(json::parse(file(AGENT_FILE)).at("central_url"), "http://127.0.0.1:8100");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(shown, upto);  // nothing is said to stay: there is nothing
            EXPECT_EQ(o.err, "설치 오류: 대표 계정을 만들지 못했습니다(가짜 실패: user_create) — 설정을 마치지 "
                             "않았습니다. 원인을 해결한 뒤 다시 설정하세요\n");
            EXPECT_EQ(file("sv_config.json"), OLD_CONFIG);
            EXPECT_EQ(file(AGENT_FILE), OLD_AGENT);
        }
    }
}

TEST_F(WizardTest, StoreAndFileErrorsEndTheWizardWithOneLine) {
    struct Case {
        const char* fail;         // SV_FAKE_FAIL
        const char* agent_file;   // written before, or nullptr
        bool registered;          // "✔ 병원 등록" was printed
    };
    const Case cases[] = {{"register_clinic", nullptr, false},
                          {"master_scope", nullptr, true},
                          {"", "[1, 2]", false}};  // refused before the clinic is registered
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        write_file(base / "sv_config.json", OLD_CONFIG);
        fs::remove_all(base / AGENT_FILE);
        if (c.agent_file) write_file(base / AGENT_FILE, c.agent_file);
        const Outcome o = wizard("1\n\nabc1\n치과\n\nn\n\npassword1\n", {{"SV_FAKE_FAIL", c.fail}});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("설치 오류: ", 0), 0u) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_EQ(o.out.find(L_REGISTERED) != std::string::npos, c.registered);
        EXPECT_EQ(o.out.find(l_done("http://127.0.0.1:8100")), std::string::npos);
        EXPECT_EQ(file("sv_config.json"), OLD_CONFIG);
        if (c.agent_file) {
            EXPECT_EQ(file(AGENT_FILE), c.agent_file);
        } else {
            EXPECT_FALSE(exists(base / AGENT_FILE));
        }
    }
}

TEST_F(WizardTest, InstallationFolderIsTheExecutablesRealFolderWhenSvBaseIsEmpty) {
    TempDir inst, elsewhere;
    fs::copy_file(SV_SETUP_EXE, inst / "selvarin_setup");
    fs::permissions(inst / "selvarin_setup", fs::perms::owner_all);
    fs::copy_file(SV_FAKE_COMPONENT, inst / "sv_local.so");
    fs::create_symlink(inst / "selvarin_setup", elsewhere / "setup-link");
    const Outcome o = run_process(elsewhere / "setup-link", {}, "1\n\nabc1\n치과\n\nn\n\npassword1\n",
                                  env({{"SV_BASE", ""}}), scratch.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(exists(inst / "sv_config.json"));
    EXPECT_TRUE(exists(inst / AGENT_FILE));
    EXPECT_FALSE(exists(elsewhere / "sv_config.json"));
}

// ------------------------------------------------------------------ client branch

TEST_F(WizardTest, AClientSetUpOnTheServerPcAsksFirstAndChangesNothingUnlessTold) {
    HealthServer server(200);
    const std::string addr = "http://" + server.address();
    const std::string agent = "{\r\n  \"clinic_code\": \"AB1\",\r\n  \"central_url\": \"http://127.0.0.1:8100\"\r\n}";
    for (const char* answer : {"", "n", "예"}) {
        SCOPED_TRACE(answer);
        write_file(base / "sv_config.json", "{\"port\": 8100}");
        write_file(base / AGENT_FILE, agent);
        const Outcome o = wizard("2\n" + std::string(answer) + "\n" + server.address() + "\nab1\n");
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_EQ(o.out, TITLE + P_KIND + L_CLIENT + P_CLIENT_ON_SERVER);
        EXPECT_EQ(file(AGENT_FILE), agent);
        EXPECT_TRUE(fs::is_empty(home.path()));
    }
    // Told yes, it goes on as on any PC.
    const Outcome o = wizard("2\ny\n" + server.address() + "\nab1\n");
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string link = home / "Desktop/셀바린.desktop";
    EXPECT_EQ(o.out, TITLE + P_KIND + L_CLIENT + P_CLIENT_ON_SERVER + P_SERVER + P_CLIENT_CODE + l_shortcut(link) +
                         l_board(addr) + L_CLIENT_DONE);
    EXPECT_EQ(json::parse(file(AGENT_FILE)).at("client_only"), true);
}

TEST_F(WizardTest, ShortcutGoesToTheDesktopFolderTheDesktopNames) {
    HealthServer server(200);
    fs::create_directories(home / ".config");
    write_file(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n");
    const Outcome o = wizard("2\n" + server.address() + "\nab1\n");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string link = home / "바탕화면/셀바린.desktop";
    EXPECT_NE(o.out.find(l_shortcut(link)), std::string::npos) << o.out;
    EXPECT_TRUE(has_line(read_file(link), "URL=http://" + server.address() + "/admin/login")) << read_file(link);
    EXPECT_FALSE(exists(home / "Desktop"));
}

TEST_F(WizardTest, UnreachableServerConfirmedGoesOn) {
    sv::test::ClosedPort closed;
    const std::string typed = closed.address();
    const std::string addr = "http://" + typed;
    const Outcome o = wizard("2\n" + typed + "\ny\nab1\n");
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string link = home / "Desktop/셀바린.desktop";
    EXPECT_EQ(o.out, TITLE + P_KIND + L_CLIENT + P_SERVER + l_unreachable("연결 거부") + P_GO_ON + P_CLIENT_CODE +
                         l_shortcut(link) + l_board(addr) + L_CLIENT_DONE);
    EXPECT_TRUE(has_line(read_file(link), "URL=" + addr + "/admin/login")) << read_file(link);
    EXPECT_EQ(json::parse(file(AGENT_FILE)).at("central_url"), addr);
}

TEST_F(WizardTest, EmptyServerAddressIsCheckedAndAsked) {
    const Outcome o = wizard("2\n\n\n");
    EXPECT_EQ(o.status, 2);
    const std::string head = TITLE + P_KIND + L_CLIENT + P_SERVER + "! 서버에 연결되지 않습니다(";
    EXPECT_EQ(o.out.substr(0, head.size()), head);
    EXPECT_EQ(o.out.substr(o.out.size() - P_GO_ON.size()), P_GO_ON);
}

// ------------------------------------------------------------------ one set-up at a time

const std::string BUSY = "설치 오류: 다른 설정이 진행 중입니다 — 끝난 뒤 다시 시도하세요\n";

TEST_F(WizardTest, TwoWizardsAtOnceTheSecondIsRefusedAndTheFirstFinishes) {
    TempDir first_scratch, second_scratch;
    Running first(SV_SETUP_EXE, env(), first_scratch.path());
    first.type("1\n\nabc1\n치과\n\nn\n\n");
    ASSERT_TRUE(first.shows(P_PW));  // waiting for its password, the clinic registered

    // The set-up screen's set-up takes the same lock: it would wait and be refused too.
    EXPECT_FALSE(sv::platform::lock_installation(base.path(), 0));
    const std::string second_log = second_scratch / "calls.jsonl";
    const Outcome second = run_process(SV_SETUP_EXE, {}, "1\n\nzzz9\n딴치과\n9000\nn\n\npassword2\n",
                                       env({{"SV_FAKE_LOG", second_log}}), second_scratch.path());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, BUSY);
    EXPECT_EQ(second.out, TITLE);  // refused before its first question
    EXPECT_TRUE(calls(second_log).empty());

    first.type("password1\n");
    const Outcome done = first.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(json::parse(file("sv_config.json")).at("clinic_code"), "ABC1");
    EXPECT_EQ(json::parse(file(AGENT_FILE)).at("clinic_code"), "ABC1");
    EXPECT_EQ(json::parse(file(AGENT_FILE)).at("central_url"), "http://127.0.0.1:8100");
}

TEST_F(WizardTest, WaitsForAnotherSetUpThatEndsSoon) {
    write_file(base / "sv_config.json", OLD_CONFIG);
    {
        // The set-up screen's set-up, holding the folder in this process.
        const sv::platform::InstallationLock page = sv::platform::lock_installation(base.path(), 0);
        ASSERT_TRUE(page);
        const Outcome o = wizard("1\n\nabc1\n치과\n\nn\n\npassword1\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, BUSY);
        EXPECT_EQ(file("sv_config.json"), OLD_CONFIG);
        EXPECT_FALSE(exists(base / AGENT_FILE));
    }
    sv::platform::InstallationLock page = sv::platform::lock_installation(base.path(), 0);
    std::thread ends([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        page = sv::platform::InstallationLock();
    });
    const Outcome o = wizard("1\n\nabc1\n치과\n\nn\n\npassword1\n");
    ends.join();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json::parse(file("sv_config.json")).at("clinic_code"), "ABC1");
}

TEST_F(WizardTest, EndedWhileItAsksForThePasswordItPutsTheFilesBackFirst) {
    // By then the configuration is written and the clinic registered: a closed
    // terminal or a plain kill ends the wizard as it would, once the files are
    // as they were.
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        for (const bool set_up_before : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (set_up_before ? ", a PC set up before" : ", a new PC"));
            fs::remove(base / "sv_config.json");
            fs::remove(base / AGENT_FILE);
            if (set_up_before) {
                write_file(base / "sv_config.json", OLD_CONFIG);
                write_file(base / AGENT_FILE, OLD_AGENT);
            }
            TempDir run;
            Running w(SV_SETUP_EXE, env(), run.path());
            w.type("1\n\nabc1\n치과\n\nn\nboss\n");
            ASSERT_TRUE(w.shows(P_PW));
            ASSERT_TRUE(exists(base / "sv_config.json"));
            w.signal(sig);
            const Outcome o = w.finish();
            EXPECT_EQ(o.status, 128 + sig) << o.err;
            EXPECT_EQ(o.err, "");
            if (set_up_before) {
                EXPECT_EQ(file("sv_config.json"), OLD_CONFIG);
                EXPECT_EQ(file(AGENT_FILE), OLD_AGENT);
            } else {
                EXPECT_FALSE(exists(base / "sv_config.json"));
                EXPECT_FALSE(exists(base / AGENT_FILE));
            }
            for (const auto& e : fs::directory_iterator(base.path()))
                EXPECT_EQ(e.path().filename().string().find(".sv-keep"), std::string::npos) << e.path();
        }
    }
}

TEST_F(WizardTest, AnIgnoredHangUpStaysIgnored) {
    // Started with SIGHUP ignored (nohup), the wizard is not ended by one.
    TempDir run;
    const std::string input = "1\n\nabc1\n치과\n\nn\nboss\n";
    Running w("/usr/bin/nohup", {SV_SETUP_EXE}, env(), run.path());
    w.type(input);
    ASSERT_TRUE(w.shows(P_PW));
    w.signal(SIGHUP);
    w.type("password1\n");
    const Outcome o = w.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json::parse(file("sv_config.json")).at("clinic_code"), "ABC1");
}

// ------------------------------------------------------------------ a full disk

// Runs the wizard in a mount namespace of its own, with the installation folder
// and HOME on one small tmpfs that has `free_pages` pages of 4 KiB left; what
// they hold afterwards is copied to `after`/base and `after`/home. nullopt when
// no such namespace can be had here (it needs root).
std::optional<Outcome> wizard_on_full_disk(const std::string& base, const std::string& home, const std::string& input,
                                           int free_pages, const Env& env, const std::string& scratch,
                                           const std::string& after) {
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) return std::nullopt;
    TempDir disk;
    fs::create_directories(after + "/base");
    fs::create_directories(after + "/home");
    const std::string script = R"(
        set -e
        mount --make-rprivate /
        mount -t tmpfs -o size=16m,mode=0700 tmpfs "$1"
        mkdir "$1/b" "$1/h"
        cp -a "$2/." "$1/b/"; mount --bind "$1/b" "$2"
        cp -a "$3/." "$1/h/"; mount --bind "$1/h" "$3"
        dd if=/dev/zero of="$1/fill" bs=4096 2>/dev/null || true
        truncate -s -$(($4 * 4096)) "$1/fill"
        set +e
        "$5"; status=$?
        cp -a "$2/." "$6/base/"; cp -a "$3/." "$6/home/"
        exit $status
    )";
    return run_process("/usr/bin/unshare",
                       {"-m", "sh", "-c", script, "sh", disk.path(), base, home, std::to_string(free_pages),
                        SV_SETUP_EXE, after},
                       input, env, scratch);
}

TEST_F(WizardTest, FullDiskAtEachWriteLeavesTheFilesAsTheyWere) {
    HealthServer server(200);
    struct Case {
        const char* branch;
        std::string input;
        std::set<std::string> writes;  // the files the disk fills at, in turn
    };
    const Case cases[] = {
        {"server", "1\n\nabc1\n치과\n\nn\n\npassword1\n",
         {".sv-setup-journal", "server_private.pem", AGENT_FILE, "sv_config.json"}},
        {"client", "2\ny\n" + server.address() + "\nab1\n", {".sv-setup-journal", AGENT_FILE, "셀바린.desktop"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(base / "secrets");
        write_file(base / "sv_config.json", OLD_CONFIG);
        write_file(base / AGENT_FILE, OLD_AGENT);
        std::set<std::string> failed_at;
        bool succeeded = false;
        for (int free = 0; free <= 8 && !succeeded; ++free) {
            SCOPED_TRACE(std::string(c.branch) + ", pages free: " + std::to_string(free));
            TempDir after;
            const auto o =
                wizard_on_full_disk(base.path(), home.path(), c.input, free, env(), scratch.path(), after.path());
            if (!o) GTEST_SKIP() << "no mount namespace of its own here";
            const std::string cfg = read_file(after / "base/sv_config.json"), agent = read_file(after / "base/" + AGENT_FILE);
            if (o->status == 0) {
                EXPECT_NE(agent, OLD_AGENT);
                succeeded = true;
                continue;
            }
            EXPECT_EQ(o->status, 1) << o->err;
            const std::string head = "설치 오류: ", tail = " 파일을 쓰지 못했습니다: 디스크 공간이 부족합니다\n";
            ASSERT_GT(o->err.size(), head.size() + tail.size()) << o->err;
            EXPECT_EQ(o->err.substr(o->err.size() - tail.size()), tail) << o->err;
            const std::string path = o->err.substr(head.size(), o->err.size() - head.size() - tail.size());
            failed_at.insert(path.substr(path.rfind('/') + 1));
            EXPECT_EQ(cfg, OLD_CONFIG);
            EXPECT_EQ(agent, OLD_AGENT);
            EXPECT_FALSE(exists(after / "home/Desktop/셀바린.desktop"));
            for (const auto& e : fs::directory_iterator(after / "base"))
                EXPECT_EQ(e.path().filename().string().find(".sv-keep"), std::string::npos) << e.path();
        }
        EXPECT_TRUE(succeeded) << c.branch;
        EXPECT_EQ(failed_at, c.writes) << c.branch;
    }
}

// ------------------------------------------------------------------ with the local server component

TEST_F(WizardTest, WithTheLocalServerComponentASecondRunKeepsTheExistingAccount) {
    // An installation folder without the fake: the component beside the program is used.
    const fs::path component = fs::path(SV_SETUP_EXE).parent_path() / "sv_local.so";
    if (!fs::exists(component)) GTEST_SKIP() << component << " is not built";
    TempDir inst;
    const Env real = env({{"SV_BASE", inst.path()}});
    const std::string input = "1\n\nabc1\n치과\n\nn\n\npassword1\n";
    const Outcome first = run_process(SV_SETUP_EXE, {}, input, real, scratch.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find(L_OWNER_OK), std::string::npos) << first.out;
    const Outcome again = run_process(SV_SETUP_EXE, {}, input, real, scratch.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("! 대표 계정: 이미 있는 아이디입니다: admin (이미 있으면 그대로)\n"), std::string::npos)
        << again.out;
}

// ------------------------------------------------------------------ on a terminal

// Drives one session on a pseudo-terminal: each answer is typed once its prompt
// has appeared (and, for a secret, once the terminal's echo is off), as a person would.
struct Typed {
    std::string after;  // the prompt to wait for
    std::string answer;
    bool secret = false;
    // Stopped and continued at the prompt before the answer, as Ctrl-Z and fg
    // do: the shell puts the terminal back to its own settings, echo on, first.
    bool suspended = false;
};

struct TerminalSession {
    int status = -1;
    std::string screen;  // everything the terminal showed, "\r" removed
    std::string error;
    bool echo_at_end = false;  // the terminal's echo once the wizard had gone
};

TerminalSession run_on_terminal(const std::vector<Typed>& script, const Env& env) {
    TerminalSession s;
    auto envs = environment(env);
    std::vector<std::string> argv{SV_SETUP_EXE};
    auto cargv = c_strings(argv), cenv = c_strings(envs);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        s.error = "forkpty failed";
        return s;
    }
    if (pid == 0) {
        execve(SV_SETUP_EXE, cargv.data(), cenv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string raw;
    bool open = true;
    // Reads what the terminal shows for up to `ms` milliseconds.
    auto pump = [&](int ms) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, ms) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                raw.append(buf, static_cast<std::size_t>(n));
            else
                open = false;  // EIO: the wizard has closed the terminal
        }
    };
    std::size_t seen = 0;
    for (const auto& step : script) {
        while (open && raw.find(step.after, seen) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            pump(50);
        const auto at = raw.find(step.after, seen);
        if (at == std::string::npos) {
            s.error = "prompt never came: " + step.after;
            break;
        }
        seen = at + step.after.size();
        if (step.secret) {
            // Typed before the echo is off, the answer would show (or be flushed):
            // give the wizard a moment; if it never turns echo off, the screen shows it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            termios t{};
            while (std::chrono::steady_clock::now() < until && tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO))
                pump(10);
        }
        if (step.suspended) {
            // SIGSTOP, not the terminal's SIGTSTP: the wizard leads a session of its
            // own here, and the kernel drops job-control stops for such a group.
            int ws = 0;
            if (kill(pid, SIGSTOP) != 0 || waitpid(pid, &ws, WUNTRACED) != pid || !WIFSTOPPED(ws)) {
                s.error = "could not stop the wizard";
                break;
            }
            termios t{};
            tcgetattr(master, &t);
            t.c_lflag |= ECHO;
            tcsetattr(master, TCSANOW, &t);
            kill(pid, SIGCONT);
            // Typed at once, the answer would show if echo stays on; the wizard is
            // given as long as for turning it off the first time.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until && tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO))
                pump(10);
        }
        const std::string keys = step.answer + "\r";
        if (::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) s.error = "write failed";
    }
    while (open && std::chrono::steady_clock::now() < deadline) pump(50);
    if (open) {
        kill(pid, SIGKILL);
        s.error += " (timed out)";
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    termios end{};
    s.echo_at_end = tcgetattr(master, &end) == 0 && (end.c_lflag & ECHO);
    ::close(master);
    s.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    for (char ch : raw)
        if (ch != '\r') s.screen += ch;
    return s;
}

TEST_F(WizardTest, OnATerminalThePasswordIsNotEchoed) {
    const std::vector<Typed> script = {
        {P_KIND, "1"},      {P_CENTRAL, ""},          {P_CODE, "abc1"},
        {P_NAME, "행복치과"}, {P_PORT, ""},             {P_LAN, "n"},
        {P_UID, "boss"},    {P_PW, "short1", true},   {P_PW, "pw-secret-1", true},
    };
    const TerminalSession s = run_on_terminal(script, env());
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.status, 0) << s.screen;
    // The other answers show as typed; the passwords do not, and each hidden
    // answer still ends its line.
    EXPECT_NE(s.screen.find(P_KIND + "1\n"), std::string::npos) << s.screen;
    EXPECT_NE(s.screen.find(P_NAME + "행복치과\n"), std::string::npos) << s.screen;
    EXPECT_NE(s.screen.find(P_UID + "boss\n"), std::string::npos) << s.screen;
    EXPECT_NE(s.screen.find(P_PW + "\n" + L_SHORT + P_PW + "\n" + L_OWNER_OK), std::string::npos) << s.screen;
    EXPECT_EQ(s.screen.find("short1"), std::string::npos) << s.screen;
    EXPECT_EQ(s.screen.find("pw-secret-1"), std::string::npos) << s.screen;
    EXPECT_EQ(calls(log).back().args, (nlohmann::json{"fake-master", "boss", "pw-secret-1", "대표", true}));
}

TEST_F(WizardTest, CtrlCAtThePasswordPromptLeavesTheTerminalEchoing) {
    // "\x03" is the terminal's interrupt key: the wizard ends by the signal, and
    // the user's shell must not be left without echo.
    // The files of an earlier set-up are as they were.
    write_file(base / "sv_config.json", OLD_CONFIG);
    write_file(base / AGENT_FILE, OLD_AGENT);
    const std::vector<Typed> script = {
        {P_KIND, "1"}, {P_CENTRAL, ""}, {P_CODE, "abc1"}, {P_NAME, "행복치과"},
        {P_PORT, ""},  {P_LAN, "n"},    {P_UID, "boss"},  {P_PW, "\x03", true},
    };
    const TerminalSession s = run_on_terminal(script, env());
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.status, 128 + SIGINT) << s.screen;
    EXPECT_TRUE(s.echo_at_end);
    EXPECT_EQ(file("sv_config.json"), OLD_CONFIG);
    EXPECT_EQ(file(AGENT_FILE), OLD_AGENT);
}

TEST_F(WizardTest, ThePasswordStaysHiddenAfterTheWizardIsStoppedAndContinued) {
    const std::vector<Typed> script = {
        {P_KIND, "1"}, {P_CENTRAL, ""}, {P_CODE, "abc1"}, {P_NAME, "행복치과"},
        {P_PORT, ""},  {P_LAN, "n"},    {P_UID, "boss"},  {P_PW, "pw-after-fg-1", true, true},
    };
    const TerminalSession s = run_on_terminal(script, env());
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.status, 0) << s.screen;
    EXPECT_EQ(s.screen.find("pw-after-fg-1"), std::string::npos) << s.screen;
    // The read went on where it was: the answer counts, its line ends.
    EXPECT_NE(s.screen.find(P_PW + "\n" + L_OWNER_OK), std::string::npos) << s.screen;
    EXPECT_EQ(calls(log).back().args, (nlohmann::json{"fake-master", "boss", "pw-after-fg-1", "대표", true}));
    EXPECT_TRUE(s.echo_at_end);
}

}  // namespace

// ------------------------------------------------------------------ this system's runner

namespace sv::test::wizard {

namespace {

// The desktop in the test's own home folder.
class HomeDesktop : public Desktop {
public:
    explicit HomeDesktop(std::string home) : home_(std::move(home)) {}
    Env env() const override {
        return {{"HOME", home_},
                {"USERPROFILE", std::nullopt},
                {"XDG_CONFIG_HOME", std::nullopt}};  // the desktop's folder names are in HOME/.config
    }
    std::string link() const override { return home_ + "/Desktop/셀바린.desktop"; }
    // Nothing at all in the home folder, not only no shortcut.
    bool untouched() const override { return fs::is_empty(home_); }

private:
    std::string home_;
};

}  // namespace

// Standard input from a file, as a scripted install would pipe it.
Outcome run(const std::string& exe, const std::vector<std::string>& args, const std::string& input, const Env& env,
            const std::string& scratch) {
    const std::string in = scratch + "/stdin", out = scratch + "/stdout", err = scratch + "/stderr";
    write_file(in, input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    auto envs = environment(env);
    auto cargv = c_strings(argv), cenv = c_strings(envs);
    pid_t pid = 0;
    Outcome o;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return o;
    int ws = 0;
    waitpid(pid, &ws, 0);
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    o.out = read_file(out);
    o.err = read_file(err);
    return o;
}

const std::string& setup_exe() {
    static const std::string path = SV_SETUP_EXE;
    return path;
}
const std::string& main_exe() {
    static const std::string path = SV_MAIN_EXE;
    return path;
}
const std::string& fake_component() {
    static const std::string path = SV_FAKE_COMPONENT;
    return path;
}
const std::string COMPONENT_FILE = "sv_local.so";
const std::string SETUP_FILE = "selvarin_setup";

void copy_program(const std::string& from, const std::string& to) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all);
}

std::unique_ptr<Desktop> desktop(const std::string& home) { return std::make_unique<HomeDesktop>(home); }

}  // namespace sv::test::wizard
