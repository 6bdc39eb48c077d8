// Where the desktop app keeps its log on Linux: the XDG state folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <sys/stat.h>

#include "env_var.hpp"
#include "files.hpp"
#include "log.hpp"
#include "tempdir.hpp"

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(StateFolder, TheXdgStateFolderOrTheOneUnderHome) {
    sv::test::TempDir home, state;
    struct Case { std::optional<std::string> xdg; std::optional<std::string> home; std::string want; } cases[] = {
        {state.path(), home.path(), state.path() + "/selvarin"},
        // Relative or empty: not a base folder, as the XDG rules say; a fresh
        // account has no ~/.local/state, which is made too.
        {"relative/state", home.path(), home.path() + "/.local/state/selvarin"},
        {"", home.path(), home.path() + "/.local/state/selvarin"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        sv::test::EnvVar x("XDG_STATE_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(sv::platform::user_state_folder(), c.want);
        if (c.want.empty()) continue;
        EXPECT_EQ(mode_of(c.want), 0700u) << "the user's state is the user's alone";
        EXPECT_EQ(sv::core::log::desktop_log_file(), c.want + "/selvarin.log");
    }
    EXPECT_EQ(mode_of(home.path() + "/.local"), 0700u);
    EXPECT_EQ(mode_of(home.path() + "/.local/state"), 0700u);
}

TEST(StateFolder, AFileInItsPlaceGivesNone) {
    sv::test::TempDir state;
    sv::test::write_file(state / "selvarin", "not a folder");
    sv::test::EnvVar x("XDG_STATE_HOME", state.path());
    EXPECT_EQ(sv::platform::user_state_folder(), "");
}
