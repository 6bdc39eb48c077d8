#include <gtest/gtest.h>

#include <filesystem>

#include "paths.hpp"
#include "tempdir.hpp"

using namespace sv::core;

namespace {
// The system's own separator, which the paths are joined with.
const std::string SEP(1, static_cast<char>(std::filesystem::path::preferred_separator));
}  // namespace

TEST(Paths, BaseRule) {
    EXPECT_EQ(find_base("/opt/x", "/usr/bin/selvarin"), "/opt/x");
    EXPECT_EQ(find_base("rel/dir", "/usr/bin/selvarin"), "rel/dir");  // used unchanged
    EXPECT_EQ(find_base("", "/usr/bin/selvarin"), "/usr/bin");
    EXPECT_EQ(find_base(nullptr, "/usr/bin/selvarin"), "/usr/bin");
}

TEST(Paths, Derived) {
    auto p = derive_paths("/b", "/h");
    EXPECT_EQ(p.server_config, "/b" + SEP + "sv_config.json");
    EXPECT_EQ(p.agent_settings, "/b" + SEP + "에이전트설정.json");
    EXPECT_EQ(p.role_file, "/b" + SEP + "sv_role.txt");
    EXPECT_EQ(p.agent_exe, "/b" + SEP + "selvarin_agent.exe");
    EXPECT_EQ(p.error_file, "/b" + SEP + "셀바린앱오류.txt");
}

TEST(Paths, IconCandidatesInOrder) {
    sv::test::TempDir base, here;
    EXPECT_EQ(derive_paths(base.path(), here.path()).icon, base / "selvarin.ico");  // none exists
    sv::test::write_file(base / "selvarin.ico", "b");
    EXPECT_EQ(derive_paths(base.path(), here.path()).icon, base / "selvarin.ico");
    sv::test::write_file(here / "selvarin.ico", "h");
    EXPECT_EQ(derive_paths(base.path(), here.path()).icon, here / "selvarin.ico");
    std::filesystem::create_directory(here / "local");
    sv::test::write_file(here / "local/selvarin.ico", "l");
    EXPECT_EQ(derive_paths(base.path(), here.path()).icon, here / "local" + SEP + "selvarin.ico");
}
