// The Linux backend's processes and task commands as the core uses them: the
// texts of run() for real failures, the start failures, and the nudges with
// fake systemctl and pkexec on PATH.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include "probe.hpp"
#include "process.hpp"
#include "texts.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(Run, GivesStatusAndOutput) {
    const auto [status, text] = sv::core::run({"sh", "-c", "printf 'out '; printf 'err' >&2; exit 3"});
    EXPECT_EQ(status, 3);
    EXPECT_EQ(text, "out err");
}

TEST(Run, AProgramThatDoesNotEndByItselfIsToldInKoreanAfterItsOutput) {
    const std::string no_file = std::make_error_code(std::errc::no_such_file_or_directory).message();
    struct Case {
        std::vector<std::string> cmd;
        double timeout;
        std::string text;
    };
    const Case cases[] = {
        {{}, 10, "실행할 프로그램이 없습니다"},
        {{"sv-no-such-program", "x"}, 10, "프로그램을 시작할 수 없습니다: sv-no-such-program: " + no_file},
        {{"sh", "-c", "printf partial; sleep 30"},
         0.5,
         "partial\n시간 초과: sh 이(가) 0.5초 안에 끝나지 않아 강제로 종료했습니다"},
        {{"sh", "-c", "sleep 30"}, 1, "시간 초과: sh 이(가) 1초 안에 끝나지 않아 강제로 종료했습니다"},
        {{"sh", "-c", "echo before; kill -9 $$"}, 10, "before\n프로그램이 신호 9 (SIGKILL)로 끝났습니다"},
        {{"sh", "-c", "kill -15 $$"}, 10, "프로그램이 신호 15 (SIGTERM)로 끝났습니다"},
    };
    for (const auto& c : cases) {
        const auto [status, text] = sv::core::run(c.cmd, c.timeout);
        EXPECT_EQ(status, 1) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

TEST(Run, AnExitStatusThatCannotBeHadIsSaid) {
    // With SIGCHLD ignored the system reaps the program itself and keeps no status.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    const auto [status, text] = sv::core::run({"sh", "-c", "echo out"});
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "out\n프로그램의 종료 상태를 알 수 없습니다");
}

TEST(StartFailures, AreToldInKoreanWithWhatFailed) {
    char tmpl[] = "/tmp/sv-probe-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string nowhere = dir + "/nowhere";
    const std::string no_file = std::make_error_code(std::errc::no_such_file_or_directory).message();

    const auto folder = sv::platform::start_detached({"true"}, nowhere);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(sv::core::texts::process_failure(*folder), "작업 폴더를 열 수 없습니다: " + nowhere + ": " + no_file);

    const auto program = sv::platform::start_detached({"sv-no-such-program"});
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(sv::core::texts::process_failure(*program),
              "프로그램을 시작할 수 없습니다: sv-no-such-program: " + no_file);

    const auto nothing = sv::platform::start_in_console({}, dir);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(sv::core::texts::process_failure(*nothing), "실행할 프로그램이 없습니다");
    fs::remove_all(dir);
}

// A temporary folder holding fake programs, put first on PATH (or alone on it)
// for the test's lifetime.
class FakePrograms {
public:
    explicit FakePrograms(bool keep_system_path) {
        char tmpl[] = "/tmp/sv-probe-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        const std::string path = keep_system_path && old_path_ ? dir_ + ":" + *old_path_ : dir_;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~FakePrograms() {
        if (old_path_)
            ::setenv("PATH", old_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A program that writes its arguments, one a line, to <dir>/<name>.args.
    void add_recorder(const std::string& name) {
        const std::string file = dir_ + "/" + name;
        std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << file
                            << ".args.tmp'\nmv '" << file << ".args.tmp' '" << file << ".args'\nexit 1\n";
        ::chmod(file.c_str(), 0755);
    }
    // A shell script running `body`.
    void add_program(const std::string& name, const std::string& body) {
        add_file(name, "#!/bin/sh\n" + body, 0755);
    }
    void add_file(const std::string& name, const std::string& content, mode_t mode) {
        const std::string file = dir_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        ::chmod(file.c_str(), mode);
    }
    // The recorded arguments, waiting up to `wait` for them to appear.
    std::optional<std::string> args(const std::string& name, std::chrono::milliseconds wait = 0ms) const {
        const auto until = Clock::now() + wait;
        for (;;) {
            std::ifstream in(dir_ + "/" + name + ".args");
            if (in) {
                std::stringstream ss;
                ss << in.rdbuf();
                return ss.str();
            }
            if (Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    std::string dir_;
    std::optional<std::string> old_path_;
};

TEST(KickService, RunsSystemctlStartWithoutAPrompt) {
    FakePrograms fake(true);
    fake.add_recorder("systemctl");
    sv::core::kick_service();  // the fake fails, as systemd does for an ordinary user
    EXPECT_EQ(fake.args("systemctl"), "start\n--no-ask-password\nSelvarin-Server.service\n");
}

TEST(StartServiceElevated, StartsPkexecWithoutWaiting) {
    FakePrograms fake(true);
    fake.add_recorder("pkexec");
    EXPECT_EQ(sv::core::start_service_elevated(), std::nullopt);
    EXPECT_EQ(fake.args("pkexec", 10s), "systemctl\nstart\nSelvarin-Server.service\n");
}

TEST(StartServiceElevated, ReturnsWhileThePromptIsStillOpen) {
    FakePrograms fake(true);
    fake.add_program("pkexec", "sleep 5\n");
    const auto started = Clock::now();
    EXPECT_EQ(sv::core::start_service_elevated(), std::nullopt);
    EXPECT_LT(seconds_since(started), 2.0);
}

TEST(KickService, WithoutSystemctlOrPkexecReturnsNormally) {
    FakePrograms empty(false);  // PATH holds only an empty folder
    sv::core::kick_service();
    EXPECT_EQ(sv::core::start_service_elevated(),
              "관리자 권한으로 서버를 시작할 수 없습니다 — 이 PC 에는 관리자 권한을 묻는 프로그램이 없습니다");
}

TEST(StartServiceElevated, PromptProgramThatCannotStartIsTold) {
    FakePrograms fake(false);
    fake.add_file("pkexec", std::string("\x7f" "ELF\x01\x02", 6), 0755);  // executable, but no program
    EXPECT_EQ(sv::core::start_service_elevated(),
              "관리자 권한으로 서버를 시작할 수 없습니다 — 관리자 권한을 묻는 프로그램을 시작하지 못했습니다");
}

}  // namespace
