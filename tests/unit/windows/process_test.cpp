// The Windows backend's processes: run hidden with captured output (code page
// 949), a time-out that ends what the program started too, the program looked
// up on PATH only, and programs started detached or in a console of their own.
// sv_child.exe does what its arguments say (see its source).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "env_var.hpp"
#include "files.hpp"
#include "process.hpp"
#include "tempdir.hpp"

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
using sv::test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Absolute, so that the tests that change the current folder still find it.
const std::string CHILD = sv::platform::utf8_of(fs::absolute(sv::platform::fs_path(SV_CHILD_EXE)));

std::optional<std::string> wait_for_file(const std::string& path, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (sv::test::exists(path)) return sv::test::read_file(path);
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// True once the process `pid` has ended (or never was) within `limit`.
bool ends_within(DWORD pid, std::chrono::milliseconds limit) {
    const HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

void kill_process(DWORD pid) {
    if (const HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        ::TerminateProcess(h, 1);
        ::WaitForSingleObject(h, 5000);
        ::CloseHandle(h);
    }
}

TEST(RunHidden, StandardOutputFirstThenStandardError) {
    const auto r = run_hidden({CHILD, "out=o1 ", "err=e1 ", "out=o2 ", "err=e2"}, 20);
    EXPECT_EQ(r.failure.kind, RunFailure::none);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "o1 o2 e1 e2");
}

TEST(RunHidden, ReadsBothStreamsAtOnce) {
    // More than a pipe holds on each stream: reading one after the other would stall.
    const auto r = run_hidden({CHILD, "fill=300000,a,o", "fill=300000,b,e", "out=x"}, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string(300000, 'a') + "x" + std::string(300000, 'b'));
}

TEST(RunHidden, ExitStatusIsPassedOn) {
    // 259 is also what Windows says of a process that still runs; 0xC0000005
    // is how a crashed program ends.
    for (const unsigned long code : {0ul, 1ul, 3ul, 255ul, 259ul, 0xC0000005ul}) {
        const auto r = run_hidden({CHILD, "exit=" + std::to_string(code)}, 20);
        EXPECT_EQ(r.status, static_cast<int>(code)) << code;
        EXPECT_EQ(r.failure.kind, RunFailure::none) << code;
    }
}

TEST(RunHidden, ArgumentsArriveUnchangedWithoutAShell) {
    // Each as the program's own command-line parser reads it back (the child
    // writes them in code page 949, as Korean Windows' programs do).
    const std::vector<std::string> args = {"plain",  "a b",     "",       "\"q\"",    "back\\",
                                           "two\\\\", "x\\\"y",  "tab\tx",  "end\\ \\", "한글 인자",
                                           "%PATH%", "a&b|c>d", "^caret", "\\\\server\\share\\"};
    std::vector<std::string> argv{CHILD, "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_hidden(argv, 20);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string expected;
    for (const auto& a : args) expected += a + "|";
    EXPECT_EQ(r.output, expected);
}

TEST(RunHidden, OutputIsReadAsCodePage949WithBadBytesReplaced) {
    const struct {
        const char* hex;
        std::string text;
    } cases[] = {
        {"C7D1B1DB20C5D7BDBAC6AE", "한글 테스트"},  // what Korean Windows' tools write
        {"41FF42", "A\xEF\xBF\xBD" "B"},           // not in the code page
        {"41C7", "A\xEF\xBF\xBD"},                 // a lead byte cut off at the end
        {"C7D1C741", "한\xEF\xBF\xBD" "A"},        // a lead byte before an ASCII byte
        {"8141", "갂"},                            // code page 949's extension of EUC-KR
    };
    for (const auto& c : cases) {
        const auto r = run_hidden({CHILD, std::string("hex=") + c.hex}, 20);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, c.text) << c.hex;
    }
}

TEST(RunHidden, StandardInputIsEmpty) {
    const auto r = run_hidden({CHILD, "stdin"}, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "stdin:0");
}

TEST(RunHidden, ProgramThatHangsIsKilledWithWhatItStarted) {
    TempDir tmp;
    const std::string pidfile = tmp / "grandchild.pid";
    const auto t0 = Clock::now();
    // Long enough for a loaded machine to start both programs first.
    const auto r = run_hidden({CHILD, "spawn=" + pidfile, "out=started", "sleep=60000"}, 5);
    EXPECT_LT(seconds_since(t0), 12.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.failure.kind, RunFailure::timed_out);
    EXPECT_EQ(r.failure.program, CHILD);
    EXPECT_EQ(r.failure.timeout_secs, 5);
    EXPECT_EQ(r.output, "started");  // what it wrote before it was killed
    const auto pid = wait_for_file(pidfile, 0ms);
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(ends_within(static_cast<DWORD>(std::stoul(*pid)), 5s));
}

TEST(RunHidden, ProgramThatClosesItsOutputAndHangsIsStillKilled) {
    const auto t0 = Clock::now();
    const auto r = run_hidden({CHILD, "close", "sleep=60000"}, 1);
    EXPECT_LT(seconds_since(t0), 8.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.failure.kind, RunFailure::timed_out);
}

TEST(RunHidden, EndsWhenTheProgramEndsEvenIfWhatItStartedKeepsTheOutput) {
    TempDir tmp;
    const std::string pidfile = tmp / "grandchild.pid";
    const auto t0 = Clock::now();
    const auto r = run_hidden({CHILD, "spawn=" + pidfile, "out=done"}, 30);
    EXPECT_LT(seconds_since(t0), 10.0);
    EXPECT_EQ(r.failure.kind, RunFailure::none);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "done");
    const auto pid = wait_for_file(pidfile, 0ms);
    ASSERT_TRUE(pid.has_value());
    // What it started goes on, as it would had it been started by hand.
    EXPECT_FALSE(ends_within(static_cast<DWORD>(std::stoul(*pid)), 500ms));
    kill_process(static_cast<DWORD>(std::stoul(*pid)));
}

TEST(RunHidden, ProgramThatCannotBeRun) {
    const auto missing = run_hidden({"sv-no-such-program", "x"}, 10);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.failure.kind, RunFailure::not_started);
    EXPECT_EQ(missing.failure.program, "sv-no-such-program");
    EXPECT_EQ(missing.failure.error, std::errc::no_such_file_or_directory) << missing.failure.error.message();
    EXPECT_FALSE(missing.failure.error.message().empty());

    for (const std::vector<std::string>& none : {std::vector<std::string>{}, {""}, {"", "x"}}) {
        const auto r = run_hidden(none, 10);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.failure.kind, RunFailure::no_program);
    }
}

TEST(RunHidden, ABareNameIsLookedUpOnPathButNeverInTheCurrentFolder) {
    TempDir planted, on_path;
    fs::copy_file(sv::platform::fs_path(CHILD), sv::platform::fs_path(planted / "sv-planted.exe"));
    fs::copy_file(sv::platform::fs_path(CHILD), sv::platform::fs_path(on_path / "sv-on-path.exe"));
    const fs::path old_cwd = fs::current_path();
    fs::current_path(sv::platform::fs_path(planted.path()));
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::optional<sv::platform::RunOutcome> in_cwd, looked_up;
    {
        sv::test::EnvVar path("PATH", on_path.path() + ";" + old_path);
        in_cwd = run_hidden({"sv-planted", "out=ran"}, 20);
        looked_up = run_hidden({"sv-on-path", "out=ran"}, 20);  // ".exe" added as the system does
    }
    fs::current_path(old_cwd);
    EXPECT_EQ(in_cwd->failure.kind, RunFailure::not_started) << in_cwd->output;
    EXPECT_EQ(in_cwd->output, "");
    EXPECT_EQ(looked_up->failure.kind, RunFailure::none);
    EXPECT_EQ(looked_up->output, "ran");
}

TEST(StartDetached, StartsInTheFolderGivenAndSaysWhenItEnds) {
    TempDir tmp;
    std::atomic<bool> ended{false};
    const auto err = sv::platform::start_detached({CHILD, "cwd=" + (tmp / "cwd"), "sleep=300"}, tmp.path(),
                                                 [&ended] { ended = true; });
    ASSERT_FALSE(err.has_value()) << testing::PrintToString(err->kind);
    const auto cwd = wait_for_file(tmp / "cwd");
    ASSERT_TRUE(cwd.has_value());
    EXPECT_EQ(fs::equivalent(sv::platform::fs_path(*cwd), sv::platform::fs_path(tmp.path())), true) << *cwd;
    const auto until = Clock::now() + 10s;
    while (!ended && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended);
}

TEST(StartDetached, ReportsWhatCannotBeStarted) {
    TempDir tmp;
    const auto missing = sv::platform::start_detached({"sv-no-such-program"});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->kind, RunFailure::not_started);
    EXPECT_EQ(missing->program, "sv-no-such-program");
    EXPECT_EQ(missing->error, std::errc::no_such_file_or_directory);

    // The folder is checked first, and its failure says it was the folder.
    sv::test::write_file(tmp / "plain", "");
    const struct {
        std::string folder;
        std::errc why;
    } folders[] = {{tmp / "nowhere", std::errc::no_such_file_or_directory},
                   {tmp / "plain", std::errc::not_a_directory}};
    for (const auto& f : folders) {
        const auto bad_dir = sv::platform::start_detached({CHILD}, f.folder);
        ASSERT_TRUE(bad_dir.has_value()) << f.folder;
        EXPECT_EQ(bad_dir->kind, RunFailure::no_folder) << f.folder;
        EXPECT_EQ(bad_dir->folder, f.folder);
        EXPECT_EQ(bad_dir->error, f.why) << f.folder << ": " << bad_dir->error.message();
    }

    const auto nothing = sv::platform::start_detached({});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->kind, RunFailure::no_program);
}

TEST(StartInConsole, StartsTheProgramInTheFolderGiven) {
    // Whether the console window shows cannot be seen here: without a display
    // Wine gives the new console no window and no console mode.
    TempDir tmp;
    const auto err = sv::platform::start_in_console({CHILD, "cwd=" + (tmp / "cwd")}, tmp.path());
    ASSERT_FALSE(err.has_value()) << testing::PrintToString(err->kind);
    const auto cwd = wait_for_file(tmp / "cwd");
    ASSERT_TRUE(cwd.has_value());
    EXPECT_TRUE(fs::equivalent(sv::platform::fs_path(*cwd), sv::platform::fs_path(tmp.path()))) << *cwd;

    const auto bad = sv::platform::start_in_console({CHILD}, tmp / "nowhere");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->kind, RunFailure::no_folder);
}

}  // namespace
