// The "--service" role of selvarin.exe under Wine, as the task scheduler starts
// it: with SV_BASE at an installation folder holding the fake component
// (sv_local.dll), whose sv_local_main's status the role must end with.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <windows.h>

#include "child_process.hpp"
#include "fake_log.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using sv::test::TempDir;
using win_test::Env;

const std::string MAIN_EXE = win_test::absolute(SV_MAIN_EXE);
const std::string FAKE_COMPONENT = win_test::absolute(SV_FAKE_COMPONENT);
const std::string PLANTED_DLL = win_test::absolute(SV_PLANTED_DLL);

TEST(WinServiceRole, EndsWithTheComponentsExitStatus) {
    TempDir base, scratch;
    fs::copy_file(sv::test::fs_path(FAKE_COMPONENT), sv::test::fs_path(base / "sv_local.dll"));
    const std::string log = scratch / "calls.jsonl";
    struct Case {
        const char* status;  // SV_FAKE_MAIN_STATUS
        const char* fail;    // SV_FAKE_FAIL
        int expected;
        const char* output;  // in standard error
    } cases[] = {{"0", "", 0, ""}, {"3", "", 3, ""}, {"42", "", 42, ""}, {"0", "main", 1, "가짜 실패: main"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.fail);
        fs::remove(sv::test::fs_path(log));
        const auto o = win_test::run_process(
            MAIN_EXE, {"--service"}, "",
            Env{{"SV_BASE", base.path()}, {"SV_FAKE_LOG", log}, {"SV_FAKE_MAIN_STATUS", c.status},
                {"SV_FAKE_FAIL", c.fail}, {"SV_DATA_DIR", std::nullopt}},
            scratch.path());
        EXPECT_EQ(o.status, c.expected) << o.err;
        EXPECT_NE(o.err.find(c.output), std::string::npos) << o.err;
        EXPECT_EQ(sv::test::fake_call_names(log), std::vector<std::string>{"main"});
    }
}

// The component imports system DLLs by name (the fake: winhttp.dll). A folder
// that others may write to (as every folder is under Wine, whose rights are a
// Unix mode) is never searched for them: a DLL of that name planted beside the
// component is not what the service, run as SYSTEM, loads. (Wine takes its own
// winhttp.dll before any file unless told otherwise: this test runs with
// winhttp=n,b, so that a planted one would be loaded if it were searched for.)
TEST(WinServiceRole, TheComponentsImportsComeFromTheSystemFolderOnly) {
    auto plant = [](const TempDir& folder) {
        fs::copy_file(sv::test::fs_path(FAKE_COMPONENT), sv::test::fs_path(folder / "sv_local.dll"));
        fs::copy_file(sv::test::fs_path(PLANTED_DLL), sv::test::fs_path(folder / "winhttp.dll"));
        return folder / "winhttp.dll.loaded";
    };
    // Searched for beside the component, as it was, the planted one is loaded.
    TempDir searched;
    const std::string shown = plant(searched);
    HMODULE old_way = ::LoadLibraryExW(sv::test::fs_path(searched / "sv_local.dll").c_str(), nullptr,
                                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(old_way, nullptr);
    ASSERT_TRUE(fs::exists(sv::test::fs_path(shown))) << "the test cannot see a planted DLL being loaded";

    TempDir base, scratch;
    const std::string marker = plant(base);
    const std::string log = scratch / "calls.jsonl";
    const auto o = win_test::run_process(MAIN_EXE, {"--service"}, "",
                                         Env{{"SV_BASE", base.path()}, {"SV_FAKE_LOG", log}}, scratch.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(sv::test::fake_call_names(log), std::vector<std::string>{"main"});
    EXPECT_FALSE(fs::exists(sv::test::fs_path(marker))) << "the planted winhttp.dll was loaded";
}

TEST(WinServiceRole, AMissingComponentIsReportedWithWhereItWasLookedFor) {
    // A copy of the program in a folder of its own, so that neither the
    // installation folder nor the resource folder holds a component.
    TempDir program, base, scratch;
    fs::copy_file(sv::test::fs_path(MAIN_EXE), sv::test::fs_path(program / "selvarin.exe"));
    const auto o = win_test::run_process(program / "selvarin.exe", {"--service"}, "", Env{{"SV_BASE", base.path()}},
                                         scratch.path());
    EXPECT_NE(o.status, 0);
    for (const std::string& m : {std::string("ComponentError"), std::string("sv_local.dll"), base / "sv_local.dll",
                                 program / "sv_local.dll"})
        EXPECT_NE(o.err.find(m), std::string::npos) << m << ": " << o.err;
    EXPECT_EQ(o.out, "");
}

}  // namespace
