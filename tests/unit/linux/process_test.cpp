// Running programs hidden with captured output, and starting them detached.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.hpp"

namespace sv::platform {
// Names in a failed expectation instead of the enumerator's bytes.
void PrintTo(RunFailure kind, std::ostream* os) {
    static const char* const names[] = {"none",      "no_program", "not_started", "no_folder",
                                        "timed_out", "signalled",  "status_lost"};
    const auto i = static_cast<std::size_t>(kind);
    *os << (i < std::size(names) ? names[i] : "?");
}
}  // namespace sv::platform

namespace {

using namespace std::chrono_literals;
using sv::platform::run_hidden;
using sv::platform::RunFailure;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/sv-process-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for a file that a detached program writes (complete once renamed into place).
std::optional<std::string> wait_for_file(const std::string& path, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (auto s = read_file(path)) return s;
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// True once this process has no child left, not even a zombie (WNOWAIT leaves
// any child to whoever reaps it).
bool no_children_within(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Killed, or a zombie waiting for its new parent.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(RunHidden, StandardOutputFirstThenStandardError) {
    const auto r = run_hidden({"sh", "-c", "printf 'o1 '; printf 'e1 ' >&2; printf 'o2 '; printf 'e2' >&2"}, 10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "o1 o2 e1 e2");
    EXPECT_EQ(r.failure.kind, RunFailure::none);
}

TEST(RunHidden, ReadsBothStreamsAtOnce) {
    // More than a pipe holds on each stream: reading one after the other would stall.
    const auto r = run_hidden(
        {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; echo x"},
        20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string(300000, 'a') + "x\n" + std::string(300000, 'b'));
}

TEST(RunHidden, ExitStatusIsPassedOn) {
    for (int code : {0, 1, 3, 255}) {
        const auto r = run_hidden({"sh", "-c", "exit " + std::to_string(code)}, 10);
        EXPECT_EQ(r.status, code);
        // A program that fails by its own exit status ran to its end.
        EXPECT_EQ(r.failure.kind, RunFailure::none) << code;
    }
}

TEST(RunHidden, ArgumentsGoUnchangedWithoutAShell) {
    const auto r = run_hidden({"printf", "%s|", "a b", "$HOME", "'q'", ";ls"}, 10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "a b|$HOME|'q'|;ls|");
}

TEST(RunHidden, InvalidUtf8IsReplaced) {
    const auto r = run_hidden({"printf", "a\\377b \xed\x95\x9c"}, 10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "a\xEF\xBF\xBD" "b \xed\x95\x9c");
}

TEST(RunHidden, StandardInputIsEmpty) {
    const auto r = run_hidden({"sh", "-c", "cat; echo end"}, 10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "end\n");
}

TEST(RunHidden, ProgramThatHangsIsKilledAndReaped) {
    TempDir tmp;
    const std::string pidfile = tmp.file("bg.pid");
    const auto t0 = Clock::now();
    // The background sleep is in the program's process group and must go too.
    const auto r = run_hidden({"sh", "-c", "sleep 30 & echo $! > '" + pidfile + "'; echo started; wait"}, 0.5);
    const double took = seconds_since(t0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.failure.kind, RunFailure::timed_out);
    EXPECT_EQ(r.failure.program, "sh");
    EXPECT_EQ(r.failure.timeout_secs, 0.5);
    EXPECT_EQ(r.output, "started\n");  // what it wrote before it was killed
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(no_children_within(0ms));
    const auto bg = read_file(pidfile);
    ASSERT_TRUE(bg.has_value());
    const pid_t bg_pid = std::stoi(*bg);
    const auto until = Clock::now() + 5s;
    while (!gone(bg_pid) && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone(bg_pid));
}

TEST(RunHidden, ProgramThatClosesItsOutputAndHangsIsStillKilled) {
    const auto r = run_hidden({"sh", "-c", "exec >&- 2>&-; sleep 30"}, 0.5);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.failure.kind, RunFailure::timed_out);
    EXPECT_TRUE(no_children_within(0ms));
}

TEST(RunHidden, EndsWhenTheProgramEndsEvenIfWhatItStartedKeepsTheOutput) {
    TempDir tmp;
    const std::string pidfile = tmp.file("bg.pid");
    const auto t0 = Clock::now();
    const auto r = run_hidden({"sh", "-c", "sleep 30 & echo $! > '" + pidfile + "'; echo done"}, 20);
    EXPECT_LT(seconds_since(t0), 10.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "done\n");
    EXPECT_EQ(r.failure.kind, RunFailure::none);
    if (const auto bg = read_file(pidfile)) ::kill(std::stoi(*bg), SIGKILL);
}

TEST(RunHidden, DeathBySignalIsStatusOneWithTheSignal) {
    for (const auto& [sig, name] : {std::pair{SIGKILL, "KILL"}, {SIGTERM, "TERM"}, {SIGSEGV, "SEGV"}}) {
        const auto r = run_hidden({"sh", "-c", "echo before; kill -" + std::to_string(sig) + " $$"}, 10);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "before\n");
        EXPECT_EQ(r.failure.kind, RunFailure::signalled);
        EXPECT_EQ(r.failure.signal, sig);
        EXPECT_EQ(r.failure.signal_name, name);
    }
}

TEST(RunHidden, ProgramThatCannotBeRun) {
    const auto missing = run_hidden({"sv-no-such-program", "x"}, 10);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.failure.kind, RunFailure::not_started);
    EXPECT_EQ(missing.failure.program, "sv-no-such-program");
    EXPECT_EQ(missing.failure.error, std::errc::no_such_file_or_directory) << missing.failure.error.message();

    for (const std::vector<std::string>& none : {std::vector<std::string>{}, {""}, {"", "x"}}) {
        const auto r = run_hidden(none, 10);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.failure.kind, RunFailure::no_program);
    }
}

TEST(StartDetached, StartsInTheFolderGivenAndLeavesNoZombie) {
    TempDir tmp;
    const auto err = sv::platform::start_detached({"sh", "-c", "pwd > out.tmp; mv out.tmp out"}, tmp.path());
    ASSERT_FALSE(err.has_value()) << testing::PrintToString(err->kind);
    EXPECT_EQ(wait_for_file(tmp.file("out")), fs::canonical(tmp.path()).string() + "\n");
    EXPECT_TRUE(no_children_within(5s));
}

TEST(StartDetached, ReportsWhatCannotBeStarted) {
    TempDir tmp;
    const auto missing = sv::platform::start_detached({"sv-no-such-program"});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->kind, RunFailure::not_started);
    EXPECT_EQ(missing->program, "sv-no-such-program");
    EXPECT_EQ(missing->error, std::errc::no_such_file_or_directory);

    // The folder is checked first, and its failure says it was the folder.
    std::ofstream(tmp.file("plain")) << "";
    const struct {
        std::string folder;
        std::errc why;
    } folders[] = {{tmp.file("nowhere"), std::errc::no_such_file_or_directory},
                   {tmp.file("plain"), std::errc::not_a_directory}};
    for (const auto& f : folders) {
        const auto bad_dir = sv::platform::start_detached({"sv-no-such-program"}, f.folder);
        ASSERT_TRUE(bad_dir.has_value()) << f.folder;
        EXPECT_EQ(bad_dir->kind, RunFailure::no_folder) << f.folder;
        EXPECT_EQ(bad_dir->folder, f.folder);
        EXPECT_EQ(bad_dir->error, f.why) << f.folder;
    }

    const auto nothing = sv::platform::start_detached({});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->kind, RunFailure::no_program);
}

TEST(StartInConsole, UsesTheTerminalEmulatorWithTheArguments) {
    TempDir bin, work;
    const std::string fake = bin.file("x-terminal-emulator");
    std::ofstream(fake) << "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" << bin.path()
                        << "/args.tmp'\nmv '" << bin.path() << "/args.tmp' '" << bin.path() << "/args'\n";
    ::chmod(fake.c_str(), 0755);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
    const auto err = sv::platform::start_in_console({"/opt/agent", "--setup"}, work.path());
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(err.has_value()) << testing::PrintToString(err->kind);
    EXPECT_EQ(wait_for_file(bin.file("args")), fs::canonical(work.path()).string() + "\n-e\n/opt/agent\n--setup\n");
}

}  // namespace
