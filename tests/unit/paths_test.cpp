#include <gtest/gtest.h>

#include <filesystem>

#include "paths.hpp"
#include "tempdir.hpp"

using namespace sv_app;

TEST(Paths, BaseRule) {
    EXPECT_EQ(find_base("/opt/x", "/usr/bin/selvarin"), "/opt/x");
    EXPECT_EQ(find_base("rel/dir", "/usr/bin/selvarin"), "rel/dir");  // used unchanged
    EXPECT_EQ(find_base("", "/usr/bin/selvarin"), "/usr/bin");
    EXPECT_EQ(find_base(nullptr, "/usr/bin/selvarin"), "/usr/bin");
}

TEST(Paths, Derived) {
    auto p = derive_paths("/b", "/h");
    EXPECT_EQ(p.CFG, "/b/sv_config.json");
    EXPECT_EQ(p.ACFG, "/b/에이전트설정.json");
    EXPECT_EQ(p.ROLE_FILE, "/b/sv_role.txt");
    EXPECT_EQ(p.TASK, "Selvarin-Server");
    EXPECT_EQ(p.AGENT_EXE, "/b/selvarin_agent.exe");
    EXPECT_EQ(p.ERROR_FILE, "/b/셀바린앱오류.txt");
}

TEST(Paths, IconCandidatesInOrder) {
    sv_test::TempDir base, here;
    EXPECT_EQ(derive_paths(base.path(), here.path()).ICON, base / "selvarin.ico");  // none exists
    sv_test::write_file(base / "selvarin.ico", "b");
    EXPECT_EQ(derive_paths(base.path(), here.path()).ICON, base / "selvarin.ico");
    sv_test::write_file(here / "selvarin.ico", "h");
    EXPECT_EQ(derive_paths(base.path(), here.path()).ICON, here / "selvarin.ico");
    std::filesystem::create_directory(here / "local");
    sv_test::write_file(here / "local/selvarin.ico", "l");
    EXPECT_EQ(derive_paths(base.path(), here.path()).ICON, here / "local/selvarin.ico");
}
