// Loading the local server component on Windows: by its full path (a Korean
// folder too), the loader's own text when it cannot, and a process-wide DLL
// search that never takes a DLL from the program's folder by name.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "acl_check.hpp"
#include "files.hpp"
#include "library.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using sv::test::TempDir;

TEST(WinLibrary, TheComponentLoadsByItsFullPathFromAKoreanFolder) {
    TempDir dir;
    const std::string folder = dir / "셀바린 설치";
    ASSERT_TRUE(fs::create_directory(sv::test::fs_path(folder)));
    const std::string copy = folder + "\\" + sv::platform::library_file_name("sv_local");
    fs::copy_file(sv::test::fs_path(SV_FAKE_COMPONENT), sv::test::fs_path(copy));
    for (const std::string& path : {copy, dir.path() + "/셀바린 설치/sv_local.dll"}) {
        SCOPED_TRACE(path);
        std::string error;
        void* lib = sv::platform::library_open(path, error);
        ASSERT_NE(lib, nullptr) << error;
        auto* version = reinterpret_cast<int (*)()>(sv::platform::library_symbol(lib, "sv_local_abi_version", error));
        ASSERT_NE(version, nullptr) << error;
        EXPECT_EQ(version(), 1);
        error.clear();
        EXPECT_EQ(sv::platform::library_symbol(lib, "sv_no_such_function", error), nullptr);
        EXPECT_FALSE(error.empty());
        sv::platform::library_close(lib);
    }
}

TEST(WinLibrary, AMissingLibraryGivesTheLoadersText) {
    TempDir dir;
    for (const std::string& path : {dir / "sv_local.dll", dir / "없는 폴더\\sv_local.dll"}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_EQ(sv::platform::library_open(path, error), nullptr);
        EXPECT_FALSE(error.empty());
        // UTF-8 text from the system, without its line break.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // A file that is no library at all.
    sv::test::write_file(dir / "가짜.dll", "MZ not really");
    std::string error;
    EXPECT_EQ(sv::platform::library_open(dir / "가짜.dll", error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(WinLibrary, NoDllIsTakenByNameFromTheProgramsFolder) {
    // Opening anything by the seam sets the search up (once for the process).
    std::string error;
    sv::platform::library_open("C:\\nothing-here\\x.dll", error);
    // A DLL planted beside the program under a name it might ask for.
    const fs::path exe_dir = sv::test::fs_path(sv::platform::executable_path()).parent_path();
    const std::string name = "sv_planted_" + std::to_string(::GetCurrentProcessId()) + ".dll";
    const fs::path planted = exe_dir / name;
    fs::copy_file(sv::test::fs_path(SV_FAKE_COMPONENT), planted, fs::copy_options::overwrite_existing);
    HMODULE by_name = ::LoadLibraryW(sv::test::wide_of(name).c_str());
    const DWORD why = ::GetLastError();
    HMODULE by_path = ::LoadLibraryExW(planted.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    EXPECT_EQ(by_name, nullptr) << "a planted DLL was loaded by name";
    EXPECT_EQ(why, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(by_path, nullptr);  // it is a good DLL: only the search kept it out
    if (by_name) ::FreeLibrary(by_name);
    if (by_path) ::FreeLibrary(by_path);
    std::error_code ec;
    fs::remove(planted, ec);
    // The system's own DLLs are still found by name.
    HMODULE system = ::LoadLibraryW(L"bcrypt.dll");
    EXPECT_NE(system, nullptr);
    if (system) ::FreeLibrary(system);
}

}  // namespace
