// The scheduled task through schtasks.exe under Wine, whose own schtasks does
// nothing: a recording fake takes its place in the test prefix's system folder
// (run instead of Wine's built-in one only where WINEDLLOVERRIDES says so), and
// copies of it planted in the working folder and early on PATH must never be
// the one started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "env_var.hpp"
#include "files.hpp"
#include "task.hpp"
#include "tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using sv::test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const fs::path FAKE = fs::absolute(sv::platform::fs_path(SV_FAKE_SCHTASKS));

bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

fs::path system_schtasks() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    return fs::path(std::wstring(dir, n)) / L"schtasks.exe";
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

class TaskTest : public ::testing::Test {
protected:
    TempDir scratch, planted_cwd, planted_path;
    std::string log = scratch / "schtasks.log";
    std::optional<sv::test::EnvVar> log_env, path;
    fs::path old_cwd;

    void SetUp() override {
        if (!under_wine()) GTEST_SKIP() << "puts a fake schtasks.exe in the system folder: only in a Wine test prefix";
        // The fake goes in once per prefix; tests running at the same time may
        // be using it, so it is replaced only when it differs, and by a rename.
        const fs::path target = system_schtasks();
        const std::string fake = sv::test::read_file(sv::platform::utf8_of(FAKE));
        std::error_code ec;
        if (!fs::exists(target, ec) || sv::test::read_file(sv::platform::utf8_of(target)) != fake) {
            const fs::path tmp = target.wstring() + L"." + std::to_wstring(::GetCurrentProcessId());
            fs::copy_file(FAKE, tmp, fs::copy_options::overwrite_existing);
            ASSERT_TRUE(::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
                << "cannot put the fake in " << sv::platform::utf8_of(target) << ": " << ::GetLastError();
        }
        // Wine runs its built-in schtasks for that name unless the process that
        // starts it was itself started with this override (CTest gives it).
        const char* overrides = std::getenv("WINEDLLOVERRIDES");
        ASSERT_TRUE(overrides && std::string(overrides).find("schtasks.exe=n") != std::string::npos)
            << "WINEDLLOVERRIDES must hold schtasks.exe=n (run through CTest)";
        log_env.emplace("SV_FAKE_SCHTASKS_LOG", log);
        // Copies that would record their own path, were they started.
        for (const auto* dir : {&planted_cwd, &planted_path})
            fs::copy_file(FAKE, sv::platform::fs_path(*dir / "schtasks.exe"));
        const char* old_path = std::getenv("PATH");
        path.emplace("PATH", planted_path.path() + ";" + (old_path ? old_path : ""));
        old_cwd = fs::current_path();
        fs::current_path(sv::platform::fs_path(planted_cwd.path()));
    }
    void TearDown() override {
        if (!old_cwd.empty()) fs::current_path(old_cwd);
    }

    // One entry per start of a fake: its own path, then its arguments.
    std::vector<std::vector<std::string>> starts() const {
        std::vector<std::vector<std::string>> out;
        if (!sv::test::exists(log)) return out;
        std::istringstream in(sv::test::read_file(log));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::size_t from = 0;
            for (auto tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', from)) {
                fields.push_back(line.substr(from, tab - from));
                from = tab + 1;
            }
            fields.push_back(line.substr(from));
            out.push_back(fields);
        }
        return out;
    }
    void expect_system_schtasks_ran(const std::string& task) const {
        const auto s = starts();
        ASSERT_EQ(s.size(), 1u) << (sv::test::exists(log) ? sv::test::read_file(log) : "(no start recorded)");
        EXPECT_EQ(lower(s[0][0]), lower(sv::platform::utf8_of(system_schtasks())));
        EXPECT_EQ(std::vector<std::string>(s[0].begin() + 1, s[0].end()),
                  (std::vector<std::string>{"/Run", "/TN", task}));
    }
};

TEST_F(TaskTest, StartTaskRunsTheSystemFoldersSchtasksOnly) {
    sv::platform::start_task("Selvarin-Server", 20);
    expect_system_schtasks_ran("Selvarin-Server");
}

TEST_F(TaskTest, StartTaskWaitsAtMostTheTimeOut) {
    sv::test::EnvVar slow("SV_FAKE_SCHTASKS_SLEEP", "60000");
    const auto t0 = Clock::now();
    // Long enough for a loaded machine to start the fake first.
    sv::platform::start_task("Selvarin-Server", 3);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10.0);
    expect_system_schtasks_ran("Selvarin-Server");
}

TEST_F(TaskTest, ElevatedStartRunsTheSameSchtasksAndSaysWhenItHasEnded) {
    // Wine runs "runas" as it is (every process is an administrator there);
    // a name with a space must stay one argument.
    sv::test::EnvVar slow("SV_FAKE_SCHTASKS_SLEEP", "700");
    std::atomic<bool> ended{false};
    const auto t0 = Clock::now();
    std::atomic<double> ended_after{0};
    const auto failure = sv::platform::start_task_elevated("Selvarin Server", [&] {
        ended_after = std::chrono::duration<double>(Clock::now() - t0).count();
        ended = true;
    });
    ASSERT_FALSE(failure.has_value());
    const auto until = Clock::now() + 15s;
    while (!ended && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ended);
    EXPECT_GE(ended_after.load(), 0.6);  // once schtasks had ended, not when it started
    expect_system_schtasks_ran("Selvarin Server");
}

}  // namespace
