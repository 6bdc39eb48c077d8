// What only Linux's processes have: death by a signal, and the terminal
// emulator a console program is started in.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "process.hpp"
#include "tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using sv::platform::run_hidden;
using sv::platform::RunFailure;
using sv::test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::optional<std::string> wait_for_file(const std::string& path, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (sv::test::exists(path)) return sv::test::read_file(path);
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

struct Signal {
    int number;
    const char* name;
};

void PrintTo(const Signal& s, std::ostream* os) { *os << s.name; }

class DeathBySignal : public testing::TestWithParam<Signal> {};

TEST_P(DeathBySignal, DeathBySignalIsStatusOneWithTheSignal) {
    const auto [sig, name] = GetParam();
    const auto r = run_hidden({"sh", "-c", "echo before; kill -" + std::to_string(sig) + " $$"}, 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "before\n");
    EXPECT_EQ(r.failure.kind, RunFailure::signalled);
    EXPECT_EQ(r.failure.signal, sig);
    EXPECT_EQ(r.failure.signal_name, name);
}

INSTANTIATE_TEST_SUITE_P(RunHidden, DeathBySignal,
                         testing::Values(Signal{SIGKILL, "KILL"}, Signal{SIGTERM, "TERM"}, Signal{SIGSEGV, "SEGV"}),
                         [](const testing::TestParamInfo<Signal>& info) { return std::string(info.param.name); });

TEST(StartInConsole, UsesTheTerminalEmulatorWithTheArguments) {
    TempDir bin, work;
    const std::string fake = bin / "x-terminal-emulator";
    sv::test::write_file(fake, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + bin.path() +
                                  "/args.tmp'\nmv '" + bin.path() + "/args.tmp' '" + bin.path() + "/args'\n");
    ::chmod(fake.c_str(), 0755);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
    const auto err = sv::platform::start_in_console({"/opt/agent", "--setup"}, work.path());
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(wait_for_file(bin / "args"), fs::canonical(work.path()).string() + "\n-e\n/opt/agent\n--setup\n");
}

}  // namespace
