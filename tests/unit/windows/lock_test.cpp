// The installation lock among the threads of one process and among processes,
// one of which ends without letting go by itself.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "acl_check.hpp"
#include "lock.hpp"
#include "tempdir.hpp"

namespace {

using sv::test::TempDir;

// The lock holder, started on `base`; ended (killed) with the scope at the latest.
class Holder {
public:
    Holder(const std::string& base, const std::string& marker) {
        std::wstring cmd = L"\"" + sv::test::wide_of(SV_LOCK_HOLDER) + L"\" \"" + sv::test::wide_of(base) + L"\" \"" +
                           sv::test::wide_of(marker) + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started_ = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                    &si, &pi_) != 0;
    }
    ~Holder() { kill(); }
    bool started() const { return started_; }
    // Ends it at once, as a crash or Task Manager would.
    void kill() {
        if (!started_) return;
        ::TerminateProcess(pi_.hProcess, 9);
        ::WaitForSingleObject(pi_.hProcess, 10'000);
        ::CloseHandle(pi_.hProcess);
        ::CloseHandle(pi_.hThread);
        started_ = false;
    }
    bool running() const { return started_ && ::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

private:
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
};

TEST(WinLock, OneHolderAmongThreadsOfOneProcess) {
    TempDir base;
    const std::string korean = base / "설치";
    ASSERT_TRUE(std::filesystem::create_directory(sv::test::fs_path(korean)));
    auto first = sv::platform::lock_installation(korean, 0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(sv::platform::lock_installation(korean, 0));
    std::thread([&] { EXPECT_FALSE(sv::platform::lock_installation(korean, 0.1)); }).join();
    first = sv::platform::InstallationLock();
    std::thread([&] { EXPECT_TRUE(sv::platform::lock_installation(korean, 0)); }).join();
    EXPECT_TRUE(sv::test::exists(korean + "\\.sv-setup.lock"));
}

TEST(WinLock, AnotherProcessHoldsItUntilItDies) {
    TempDir base;
    const std::string marker = base / "held.txt";
    Holder other(base.path(), marker);
    ASSERT_TRUE(other.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sv::test::exists(marker) && other.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(sv::test::exists(marker)) << "the holder never took the lock";
    EXPECT_FALSE(sv::platform::lock_installation(base.path(), 0.3));
    // Killed, it lets go: a waiter has the lock soon after.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.kill();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto mine = sv::platform::lock_installation(base.path(), 60);
    killer.join();
    EXPECT_TRUE(mine);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // when let go, not at the limit
}

// Whoever may open the lock file may hold it: a new one is the Administrators'
// and SYSTEM's alone, and one left with what the folder passes on (every
// user's reading, as an earlier version made it) is closed when they take it.
TEST(WinLock, OnlyTheAdministratorsMayOpenTheLockFile) {
    if (TempDir probe; !sv::test::descriptors_kept(probe.path()))
        GTEST_SKIP() << "files here keep no DACL of their own (Wine without extended attributes)";
    TempDir base;
    const std::string lock = base / ".sv-setup.lock";
    EXPECT_TRUE(sv::platform::lock_installation(base.path(), 0));
    EXPECT_EQ(sv::test::secret_dacl_problem(lock), "");

    // As the folder passes it on: Users may read.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)",
                                                                        SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL open_to_users = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &open_to_users, &defaulted));
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<LPWSTR>(sv::test::wide_of(lock).c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, open_to_users, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(sd);
    ASSERT_NE(sv::test::secret_dacl_problem(lock), "");
    EXPECT_TRUE(sv::platform::lock_installation(base.path(), 0));
    EXPECT_EQ(sv::test::secret_dacl_problem(lock), "");
}

TEST(WinLock, WhatIsNoLockFileIsRefused) {
    TempDir base;
    ASSERT_TRUE(std::filesystem::create_directory(sv::test::fs_path(base / ".sv-setup.lock")));
    EXPECT_THROW(sv::platform::lock_installation(base.path(), 0), std::system_error);
    EXPECT_THROW(sv::platform::lock_installation(base / "없는 폴더", 0), std::system_error);
}

}  // namespace
