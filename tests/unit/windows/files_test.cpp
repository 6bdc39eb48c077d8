// The Windows backend's own files tests (the shared ones are files_test.cpp):
// replacement against a reader that forbids it, the DACL a secret is given,
// a folder's rights passed on to what it holds, bounded reading of devices and
// a silent pipe, the quota's code, the environment in both of its copies,
// local time, the program's path.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../files_system.hpp"
#include "acl_check.hpp"
#include "clock.hpp"
#include "files.hpp"
#include "process.hpp"
#include "secure_acl.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::wide_of;
using sv::test::write_file;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sv::test::fs_path(dir))) names.push_back(sv::test::utf8_of(e.path().filename()));
    return names;
}

// A handle held open for the scope, as another program would hold it.
struct Held {
    HANDLE h;
    Held(const std::string& path, DWORD share)
        : h(::CreateFileW(wide_of(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~Held() { release(); }
    void release() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

// ------------------------------------------------------------------ atomic replacement

TEST(WinFiles, AReaderThatForbidsReplacingIsWaitedForThenNamed) {
    TempDir dir;
    const std::string file = dir / "잠긴.json";
    write_file(file, "old");
    {
        // Without FILE_SHARE_DELETE, as msvcrt's fopen and many editors open files.
        Held reader(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
        const auto start = std::chrono::steady_clock::now();
        try {
            sv::platform::write_file_atomic(file, "new");
            ADD_FAILURE() << "replaced under the reader";
        } catch (const std::system_error& e) {
            // Not "access denied": the file is in use, and the message names it.
            EXPECT_EQ(e.code(), std::errc::device_or_resource_busy) << e.code().message();
            EXPECT_NE(std::string(e.what()).find("잠긴.json"), std::string::npos) << e.what();
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));  // tried again meanwhile
        EXPECT_EQ(read_file(file), "old");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"잠긴.json"});
    }
    // One that lets go within the retries does not fail the write.
    Held brief(file, FILE_SHARE_READ);
    ASSERT_NE(brief.h, INVALID_HANDLE_VALUE);
    std::thread lets_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        brief.release();
    });
    EXPECT_NO_THROW(sv::platform::write_file_atomic(file, "new"));
    lets_go.join();
    EXPECT_EQ(read_file(file), "new");
}

// ------------------------------------------------------------------ rights

// What the backend asks the system for, whether or not the files keep it: a
// protected DACL of exactly SYSTEM and Administrators (and Users reading, for
// settings every user reads), passed on by a folder's and not by a file's.
struct AclCase {
    const char* name;
    bool folder;
    sv::platform::win::AdministratorsAcl::Users users;
};
class SecretDacl : public testing::TestWithParam<AclCase> {};

TEST_P(SecretDacl, TheSecretDaclAskedForIsTheSystemsAndTheAdministrators) {
    using Users = sv::platform::win::AdministratorsAcl::Users;
    const bool folder = GetParam().folder;
    const Users users = GetParam().users;
    sv::platform::win::AdministratorsAcl acl(folder, users);
    ASSERT_TRUE(acl);
    auto* sd = static_cast<PSECURITY_DESCRIPTOR>(acl.attributes()->lpSecurityDescriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    std::map<std::string, DWORD> who;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(a->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(a->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0);
        who[sv::test::sid_text(&a->SidStart)] = a->Mask;
    }
    std::map<std::string, DWORD> want = {{"S-1-5-18", FILE_ALL_ACCESS}, {"S-1-5-32-544", FILE_ALL_ACCESS}};
    if (users == Users::read) want["S-1-5-32-545"] = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
    EXPECT_EQ(who, want) << "the user who runs the set-up gets nothing of their own";
}

INSTANTIATE_TEST_SUITE_P(
    WinFiles, SecretDacl,
    testing::Values(AclCase{"AFile", false, sv::platform::win::AdministratorsAcl::Users::none},
                    AclCase{"AFolder", true, sv::platform::win::AdministratorsAcl::Users::none},
                    AclCase{"AFileUsersRead", false, sv::platform::win::AdministratorsAcl::Users::read},
                    AclCase{"AFolderUsersRead", true, sv::platform::win::AdministratorsAcl::Users::read}),
    [](const testing::TestParamInfo<AclCase>& info) { return std::string(info.param.name); });

TEST(WinFiles, ClosingAFolderForASecretClosesWhatItHolds) {
    // Windows passes a folder's rights on to what it holds already, as well as
    // to what is made in it later (files_test.cpp).
    if (TempDir probe; !sv::test::files::rights_kept(probe.path()))
        GTEST_SKIP() << sv::test::files::RIGHTS_NOT_KEPT;
    for (const auto kind : {sv::platform::FileKind::secret, sv::platform::FileKind::shared_secret}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir dir;
        const std::string old = dir / "server_data";
        ASSERT_TRUE(fs::create_directory(sv::test::fs_path(old)));
        write_file(old + "\\inside.db", "data");
        sv::test::files::open_to_others(old);
        EXPECT_FALSE(sv::platform::create_folder(old, kind));
        EXPECT_EQ(sv::test::secret_dacl_problem(old), "");
        EXPECT_EQ(sv::test::secret_dacl_problem(old + "\\inside.db"), "");
    }
}

// ------------------------------------------------------------------ bounded reading

}  // namespace

// The bounded read of the system's devices, besides the cases every system has
// (files_test.cpp): by their reserved names, in any folder, never opened.
namespace sv::test::files {
namespace {

const std::error_condition NOT_REGULAR =
    std::error_code(sv::platform::FileError::not_regular).default_error_condition();

const BoundedCase WINDOWS_BOUNDED_CASES[] = {
    {"TheNullDevice", [](const TempDir& dir) { return dir / "NUL"; }, 1024, std::nullopt, NOT_REGULAR},
    {"TheConsoleWithAnExtension", [](const TempDir& dir) { return dir / "con.json"; }, 1024, std::nullopt,
     NOT_REGULAR},
    {"APipeWithoutAServer",
     [](const TempDir&) { return "\\\\.\\pipe\\sv-test-nobody-" + std::to_string(::GetCurrentProcessId()); },
     1024, std::nullopt, NOT_REGULAR},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(WinFiles, BoundedRead, testing::ValuesIn(WINDOWS_BOUNDED_CASES), bounded_case_name);

}  // namespace sv::test::files

namespace {

TEST(WinFiles, BoundedReadingNeverWaitsOnAPipe) {
    // A pipe with a server that never writes: a plain read would wait for ever.
    const std::wstring name = L"\\\\.\\pipe\\sv-test-silent-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::string utf8;
    for (wchar_t c : name) utf8 += static_cast<char>(c);
    const auto start = std::chrono::steady_clock::now();
    std::error_code ec;
    EXPECT_EQ(sv::platform::read_file_bounded(utf8, 1024, ec), std::nullopt);
    EXPECT_EQ(ec, sv::platform::FileError::not_regular);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ::CloseHandle(server);
}

// ------------------------------------------------------------------ quota, environment, time, program

TEST(WinFiles, OnlyTheQuotaCodeIsAQuota) {
    EXPECT_TRUE(sv::platform::quota_exceeded(std::error_code(1295, std::system_category())));
    EXPECT_FALSE(sv::platform::quota_exceeded(std::error_code(ERROR_DISK_FULL, std::system_category())));
    EXPECT_FALSE(sv::platform::quota_exceeded(std::error_code(1295, std::generic_category())));
}

TEST(WinEnvironment, BothCopiesSeeEveryChange) {
    const std::string name = "SV_TEST_환경";
    const std::wstring wname = wide_of(name);
    ASSERT_TRUE(sv::platform::set_env(name, "C:\\설치\\server_data"));
    wchar_t buf[256] = {};
    ASSERT_GT(::GetEnvironmentVariableW(wname.c_str(), buf, 256), 0u);
    EXPECT_EQ(std::wstring(buf), L"C:\\설치\\server_data");
    const wchar_t* crt = ::_wgetenv(wname.c_str());
    ASSERT_NE(crt, nullptr);
    EXPECT_EQ(std::wstring(crt), L"C:\\설치\\server_data");
    // The narrow copy, which getenv reads, has an ASCII value as it is.
    ASSERT_TRUE(sv::platform::set_env("SV_TEST_ASCII", "https://c.example"));
    ASSERT_NE(std::getenv("SV_TEST_ASCII"), nullptr);
    EXPECT_STREQ(std::getenv("SV_TEST_ASCII"), "https://c.example");

    ASSERT_TRUE(sv::platform::unset_env(name));
    EXPECT_EQ(::GetEnvironmentVariableW(wname.c_str(), buf, 256), 0u);
    EXPECT_EQ(::_wgetenv(wname.c_str()), nullptr);
    EXPECT_TRUE(sv::platform::unset_env(name));  // not there: nothing to do
    ASSERT_TRUE(sv::platform::unset_env("SV_TEST_ASCII"));
    EXPECT_EQ(std::getenv("SV_TEST_ASCII"), nullptr);
    EXPECT_FALSE(sv::platform::set_env("A=B", "x"));
    EXPECT_FALSE(sv::platform::set_env("", "x"));
}

TEST(WinTime, LocalTimeIsTheRuntimes) {
    const long long when = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
    const __time64_t t = when;
    std::tm want {};
    ASSERT_EQ(::_localtime64_s(&want, &t), 0);
    const auto got = sv::platform::local_time(when);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::tie(got->tm_year, got->tm_mon, got->tm_mday, got->tm_hour, got->tm_min, got->tm_sec, got->tm_isdst),
              std::tie(want.tm_year, want.tm_mon, want.tm_mday, want.tm_hour, want.tm_min, want.tm_sec, want.tm_isdst));
    EXPECT_FALSE(sv::platform::local_time(-1'000'000'000'000'000LL));  // beyond what the runtime converts
}

TEST(WinProgram, ExecutablePathIsThisProgramsFile) {
    const std::string exe = sv::platform::executable_path();
    const fs::path p = sv::test::fs_path(exe);
    EXPECT_TRUE(p.is_absolute()) << exe;
    EXPECT_EQ(p.filename(), "win_files_test.exe");
    EXPECT_TRUE(fs::is_regular_file(p));
    EXPECT_EQ(exe.rfind("\\\\?\\", 0), std::string::npos) << exe;  // the form users know
}

}  // namespace
