// Running programs hidden with captured output, and starting them detached:
// what every system's backend does alike. The programs are each system's
// runner's (process_runner.hpp); what only one system has is in its own file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "process_runner.hpp"
#include "tempdir.hpp"

namespace sv::test::process {
void PrintTo(const Decoding& d, std::ostream* os) { *os << d.name; }
}  // namespace sv::test::process

namespace {

using namespace std::chrono_literals;
using namespace sv::test::process;
using sv::platform::run_hidden;
using sv::platform::RunFailure;
using sv::test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Waits for a file that a program writes whole.
std::optional<std::string> wait_for_file(const std::string& path, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (sv::test::exists(path)) return sv::test::read_file(path);
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// The folder a program wrote, as the same folder as `folder`.
bool same_folder(std::string written, const std::string& folder) {
    while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
    std::error_code ec;
    return fs::equivalent(sv::test::fs_path(written), sv::test::fs_path(folder), ec);
}

TEST(RunHidden, StandardOutputFirstThenStandardError) {
    const auto r = run_hidden(program({out("o1 "), err("e1 "), out("o2 "), err("e2")}), 20);
    EXPECT_EQ(r.failure.kind, RunFailure::none);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "o1 o2 e1 e2");
}

TEST(RunHidden, ReadsBothStreamsAtOnce) {
    // More than a pipe holds on each stream: reading one after the other would stall.
    const auto r = run_hidden(program({fill_out(300000, 'a'), fill_err(300000, 'b'), out("x")}), 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string(300000, 'a') + "x" + std::string(300000, 'b'));
}

class ExitStatus : public testing::TestWithParam<unsigned long> {};

TEST_P(ExitStatus, ExitStatusIsPassedOn) {
    const unsigned long code = GetParam();
    const auto r = run_hidden(program({exit_with(code)}), 20);
    EXPECT_EQ(r.status, static_cast<int>(code));
    // A program that fails by its own exit status ran to its end.
    EXPECT_EQ(r.failure.kind, RunFailure::none);
}

std::vector<unsigned long> exit_statuses() {
    std::vector<unsigned long> all = {0, 1, 3, 255};
    for (unsigned long s : special_exit_statuses()) all.push_back(s);
    return all;
}

INSTANTIATE_TEST_SUITE_P(RunHidden, ExitStatus, testing::ValuesIn(exit_statuses()),
                         [](const testing::TestParamInfo<unsigned long>& info) { return std::to_string(info.param); });

TEST(RunHidden, ArgumentsArriveUnchangedWithoutAShell) {
    const std::vector<std::string> args = {"plain",  "a b",      "",       "\"q\"",    "'q'",    "back\\",
                                           "two\\\\", "x\\\"y",   "tab\tx", "end\\ \\", "한글 인자", "%PATH%",
                                           "$HOME",  "a&b|c>d", ";ls",    "^caret",   "\\\\server\\share\\"};
    const auto r = run_hidden(echo_arguments(args), 20);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string expected;
    for (const auto& a : args) expected += a + "|";
    EXPECT_EQ(r.output, expected);
}

class OutputDecoding : public testing::TestWithParam<Decoding> {};

TEST_P(OutputDecoding, OutputIsReadWithBadBytesReplaced) {
    const auto r = run_hidden(program({bytes(GetParam().raw)}), 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(RunHidden, OutputDecoding, testing::ValuesIn(decodings()),
                         [](const testing::TestParamInfo<Decoding>& info) { return std::string(info.param.name); });

TEST(RunHidden, StandardInputIsEmpty) {
    const auto r = run_hidden(program({stdin_size()}), 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "stdin:0");
}

TEST(RunHidden, ProgramThatHangsIsKilledWithWhatItStarted) {
    TempDir tmp;
    const std::string pidfile = tmp / "grandchild.pid";
    const auto limits = hang_limits();
    const auto argv = program({spawn(pidfile), out("started"), pause(60s)});
    const auto t0 = Clock::now();
    const auto r = run_hidden(argv, limits.timeout_secs);
    EXPECT_LT(seconds_since(t0), limits.bound_secs);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.failure.kind, RunFailure::timed_out);
    EXPECT_EQ(r.failure.program, argv[0]);
    EXPECT_EQ(r.failure.timeout_secs, limits.timeout_secs);
    EXPECT_EQ(r.output, "started");  // what it wrote before it was killed
    EXPECT_TRUE(no_child_left_within(0ms));
    const auto pid = wait_for_file(pidfile, 0ms);
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(ends_within(std::stol(*pid), 5s));
}

TEST(RunHidden, ProgramThatClosesItsOutputAndHangsIsStillKilled) {
    const auto limits = hang_limits();
    const auto t0 = Clock::now();
    const auto r = run_hidden(program({close_output(), pause(60s)}), limits.timeout_secs);
    EXPECT_LT(seconds_since(t0), limits.bound_secs);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.failure.kind, RunFailure::timed_out);
    EXPECT_TRUE(no_child_left_within(0ms));
}

TEST(RunHidden, EndsWhenTheProgramEndsEvenIfWhatItStartedKeepsTheOutput) {
    TempDir tmp;
    const std::string pidfile = tmp / "grandchild.pid";
    const auto t0 = Clock::now();
    const auto r = run_hidden(program({spawn(pidfile), out("done")}), 30);
    EXPECT_LT(seconds_since(t0), 10.0);
    EXPECT_EQ(r.failure.kind, RunFailure::none);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "done");
    const auto pid = wait_for_file(pidfile, 0ms);
    ASSERT_TRUE(pid.has_value());
    // What it started goes on, as it would had it been started by hand.
    EXPECT_FALSE(ends_within(std::stol(*pid), 500ms));
    end(std::stol(*pid));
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

TEST(StartDetached, StartsInTheFolderGivenAndSaysWhenItEnds) {
    TempDir tmp;
    std::atomic<bool> ended{false};
    const auto err = sv::platform::start_detached(program({cwd(tmp / "cwd"), pause(300ms)}), tmp.path(),
                                                 [&ended] { ended = true; });
    ASSERT_FALSE(err.has_value()) << testing::PrintToString(err->kind);
    const auto cwd = wait_for_file(tmp / "cwd");
    ASSERT_TRUE(cwd.has_value());
    EXPECT_TRUE(same_folder(*cwd, tmp.path())) << *cwd;
    const auto until = Clock::now() + 10s;
    while (!ended && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(no_child_left_within(5s));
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
        const auto bad_dir = sv::platform::start_detached(program({}), f.folder);
        ASSERT_TRUE(bad_dir.has_value()) << f.folder;
        EXPECT_EQ(bad_dir->kind, RunFailure::no_folder) << f.folder;
        EXPECT_EQ(bad_dir->folder, f.folder);
        EXPECT_EQ(bad_dir->error, f.why) << f.folder << ": " << bad_dir->error.message();
    }

    const auto nothing = sv::platform::start_detached({});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->kind, RunFailure::no_program);
}

}  // namespace
