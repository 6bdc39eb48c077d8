// What only Windows' processes have: a program looked up on PATH only, and a
// console window of its own. sv_child.exe does what its arguments say (see
// its source).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env_var.hpp"
#include "files.hpp"
#include "process.hpp"
#include "process_runner.hpp"
#include "tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using sv::platform::run_hidden;
using sv::platform::RunFailure;
using sv::test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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
