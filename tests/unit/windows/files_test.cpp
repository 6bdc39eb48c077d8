// The Windows backend's files: Korean names through the W calls, replacement
// that is whole or nothing (also against a reader that forbids it), the rights
// of secrets read back as DACLs, bounded reading that refuses what is not a
// file, the environment in both of its copies, local time, the program's path.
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

// The allowed ACEs of a DACL as "SID:mask" texts, explicit ones only.
std::vector<std::string> explicit_grants(const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::vector<std::string> out;
    if (::GetNamedSecurityInfoW(wide_of(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return {"unreadable"};
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (a->Header.AceFlags & INHERITED_ACE)) continue;
        out.push_back(sv::test::sid_text(&a->SidStart) + ":" + std::to_string(a->Mask));
    }
    ::LocalFree(sd);
    return out;
}

// Gives `path` a protected DACL of the user and the Users group (read only).
void share_with_users(const std::string& path) {
    PSID users = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-545", &users));
    PSID me = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(wide_of(sv::test::current_user_sid()).c_str(), &me));
    EXPLICIT_ACCESS_W ea[2] = {};
    ea[0].grfAccessPermissions = FILE_ALL_ACCESS;
    ea[0].grfAccessMode = SET_ACCESS;
    ea[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[0].Trustee.ptstrName = static_cast<LPWSTR>(me);
    ea[1].grfAccessPermissions = FILE_GENERIC_READ;
    ea[1].grfAccessMode = SET_ACCESS;
    ea[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[1].Trustee.ptstrName = static_cast<LPWSTR>(users);
    PACL acl = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(2, ea, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    std::wstring w = wide_of(path);
    ASSERT_EQ(::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(acl);
    ::LocalFree(users);
    ::LocalFree(me);
}

// ------------------------------------------------------------------ atomic replacement

TEST(WinFiles, KoreanNamesAreWrittenAndReadAsThemselves) {
    TempDir dir;
    const std::string folder = dir / "설치 폴더";
    EXPECT_TRUE(sv::platform::create_folder(folder, sv::platform::FileKind::ordinary));
    EXPECT_FALSE(sv::platform::create_folder(folder, sv::platform::FileKind::ordinary));  // kept, not made
    const std::string file = folder + "\\에이전트설정.json";
    sv::platform::write_file_atomic(file, "{\"병원\": \"행복치과\"}\r\n");
    // The system sees the one name, not "???" or the UTF-8 bytes as ANSI.
    EXPECT_NE(::GetFileAttributesW((wide_of(folder) + L"\\에이전트설정.json").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"에이전트설정.json"});
    std::error_code ec;
    EXPECT_EQ(sv::platform::read_file_bounded(file, 1024, ec), "{\"병원\": \"행복치과\"}\r\n");
    EXPECT_FALSE(ec);
    // Forward slashes, as the core may join them, name the same file.
    EXPECT_EQ(sv::platform::read_file_bounded(dir.path() + "/설치 폴더/에이전트설정.json", 1024, ec),
              "{\"병원\": \"행복치과\"}\r\n");
}

TEST(WinFiles, ReplacementIsWholeAndLeavesNothingBeside) {
    TempDir dir;
    const std::string file = dir / "설정.json";
    for (const std::string& content : {std::string("first"), std::string(3 << 20, 'x'), std::string(), std::string("끝")}) {
        sv::platform::write_file_atomic(file, content);
        EXPECT_EQ(read_file(file), content);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"설정.json"});
    }
    // A stale temporary of a writer that died long ago is swept; a fresh one
    // (a writer now) is not, nor one dated ahead (the clock was put back while
    // its writer worked).
    const std::string stale = dir / ".sv-tmp-dead", fresh = dir / ".sv-tmp-alive", ahead = dir / ".sv-tmp-ahead";
    auto written_minutes_ago = [](const std::string& path, long long minutes) {
        HANDLE h = ::CreateFileW(wide_of(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME when;
        ::GetSystemTimeAsFileTime(&when);
        ULARGE_INTEGER t{{when.dwLowDateTime, when.dwHighDateTime}};
        t.QuadPart -= static_cast<unsigned long long>(minutes * 60 * 10'000'000);
        when.dwLowDateTime = t.LowPart, when.dwHighDateTime = t.HighPart;
        EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &when));
        ::CloseHandle(h);
    };
    write_file(stale, "half");
    write_file(fresh, "half");
    write_file(ahead, "half");
    written_minutes_ago(stale, 10);
    written_minutes_ago(ahead, -10);
    sv::platform::write_file_atomic(file, "again");
    EXPECT_FALSE(sv::test::exists(stale));
    EXPECT_TRUE(sv::test::exists(fresh));
    EXPECT_TRUE(sv::test::exists(ahead));
}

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

TEST(WinFiles, ReplacementFailuresSayWhy) {
    TempDir dir;
    const std::string folder = dir / "폴더";
    ASSERT_TRUE(fs::create_directory(sv::test::fs_path(folder)));
    struct Case {
        std::string path;
        std::errc code;
    };
    const Case cases[] = {
        {folder, std::errc::is_a_directory},
        {dir / "없는 폴더\\a.json", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            sv::platform::write_file_atomic(c.path, "x");
            ADD_FAILURE() << "written";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.code) << e.code().message();
        }
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"폴더"});
    EXPECT_TRUE(fs::is_empty(sv::test::fs_path(folder)));
}

// ------------------------------------------------------------------ rights

const char* const NO_DACLS = "files here keep no DACL of their own (Wine without extended attributes): "
                             "rights cannot be read back; the DACL asked for is checked below";

// What the backend asks the system for, whether or not the files keep it: a
// protected DACL of exactly SYSTEM and Administrators (and Users reading, for
// settings every user reads), passed on by a folder's and not by a file's.
TEST(WinFiles, TheSecretDaclAskedForIsTheSystemsAndTheAdministrators) {
    using Users = sv::platform::win::AdministratorsAcl::Users;
    for (const Users users : {Users::none, Users::read}) {
        for (const bool folder : {false, true}) {
            SCOPED_TRACE(std::string(folder ? "folder" : "file") + (users == Users::read ? ", users read" : ""));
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
    }
}

TEST(WinFiles, SecretsAreTheAdministratorsWhateverTheyHadBefore) {
    if (TempDir probe; !sv::test::descriptors_kept(probe.path())) GTEST_SKIP() << NO_DACLS;
    for (const auto kind : {sv::platform::FileKind::secret, sv::platform::FileKind::shared_secret,
                            sv::platform::FileKind::shared_settings}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const bool users_read = kind == sv::platform::FileKind::shared_settings;
        TempDir dir;
        const std::string fresh = dir / "server_private.pem", shared = dir / "에이전트설정.json";
        sv::platform::write_file_atomic(fresh, "key", kind);
        EXPECT_EQ(sv::test::secret_dacl_problem(fresh, users_read), "");
        // One that others could read (or change) gets exactly the rights of its kind.
        write_file(shared, "old");
        share_with_users(shared);
        ASSERT_NE(sv::test::secret_dacl_problem(shared, users_read), "");
        sv::platform::write_file_atomic(shared, "new", kind);
        EXPECT_EQ(sv::test::secret_dacl_problem(shared, users_read), "");
        EXPECT_EQ(read_file(shared), "new");
    }
}

TEST(WinFiles, AReplacedFileKeepsItsRights) {
    if (TempDir probe; !sv::test::descriptors_kept(probe.path())) GTEST_SKIP() << NO_DACLS;
    TempDir dir;
    const std::string file = dir / "sv_config.json";
    write_file(file, "old");
    share_with_users(file);
    const auto before = explicit_grants(file);
    ASSERT_EQ(before.size(), 2u);
    sv::platform::write_file_atomic(file, "new");
    EXPECT_EQ(explicit_grants(file), before);
    EXPECT_EQ(read_file(file), "new");
}

TEST(WinFiles, SecretFoldersPassTheirRightsOn) {
    if (TempDir probe; !sv::test::descriptors_kept(probe.path())) GTEST_SKIP() << NO_DACLS;
    // (shared settings are files only: no folder of them is made)
    for (const auto kind : {sv::platform::FileKind::secret, sv::platform::FileKind::shared_secret}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir dir;
        const std::string made = dir / "secrets", old = dir / "server_data";
        EXPECT_TRUE(sv::platform::create_folder(made, kind));
        EXPECT_EQ(sv::test::secret_dacl_problem(made), "");
        // What is made inside later (by the store, with no rights of its own) is closed too.
        write_file(made + "\\store.db", "data");
        EXPECT_EQ(sv::test::secret_dacl_problem(made + "\\store.db"), "");

        // A folder of this user already there is closed, with what it holds.
        ASSERT_TRUE(fs::create_directory(sv::test::fs_path(old)));
        write_file(old + "\\inside.db", "data");
        share_with_users(old);
        EXPECT_FALSE(sv::platform::create_folder(old, kind));
        EXPECT_EQ(sv::test::secret_dacl_problem(old), "");
        EXPECT_EQ(sv::test::secret_dacl_problem(old + "\\inside.db"), "");
    }
    // Something else of the name is no folder.
    TempDir dir;
    write_file(dir / "secrets", "a file");
    try {
        sv::platform::create_folder(dir / "secrets", sv::platform::FileKind::secret);
        ADD_FAILURE() << "taken for a folder";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_THROW(sv::platform::create_folder(dir / "없는\\하위", sv::platform::FileKind::ordinary), std::system_error);
}

// ------------------------------------------------------------------ bounded reading

TEST(WinFiles, BoundedReadingRefusesWhatIsNoFileAndWhatIsTooLarge) {
    TempDir dir;
    write_file(dir / "큰.json", std::string(1000, 'a'));
    write_file(dir / "딱.json", std::string(100, 'a'));
    ASSERT_TRUE(fs::create_directory(sv::test::fs_path(dir / "폴더")));
    const std::error_condition not_regular =
        std::error_code(sv::platform::FileError::not_regular).default_error_condition();
    struct Case {
        std::string path;
        std::size_t max;
        std::error_condition want;
    };
    const Case cases[] = {
        {dir / "폴더", 1024, not_regular},
        {dir / "큰.json", 999, std::errc::file_too_large},
        {dir / "없는.json", 1024, std::errc::no_such_file_or_directory},
        {dir / "큰.json\\x.json", 1024, std::errc::not_a_directory},
        // Devices by their reserved names, in any folder: never opened.
        {dir / "NUL", 1024, not_regular},
        {dir / "con.json", 1024, not_regular},
        {"\\\\.\\pipe\\sv-test-nobody-" + std::to_string(::GetCurrentProcessId()), 1024, not_regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code ec;
        EXPECT_EQ(sv::platform::read_file_bounded(c.path, c.max, ec), std::nullopt);
        EXPECT_TRUE(ec == c.want) << ec.message();
    }
    std::error_code ec;
    EXPECT_EQ(sv::platform::read_file_bounded(dir / "딱.json", 100, ec), std::string(100, 'a'));
    EXPECT_EQ(sv::platform::read_file_bounded(dir / "큰.json", 1000, ec)->size(), 1000u);
}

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
