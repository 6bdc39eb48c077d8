// The set-up tests that need Linux itself: a disk that fills (a tmpfs in a
// mount namespace of its own), symbolic links, file modes, and the freedesktop
// desktop folder a HOME of the test's own decides.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../setup_fixture.hpp"
#include "as_nobody.hpp"
#include "elevation.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "lock.hpp"
#include "shortcut.hpp"
#include "state.hpp"

namespace setup_fixture {

// With XDG_CONFIG_HOME unset and no user-dirs.dirs in it, the home's "Desktop".
std::string desktop_prefix(const std::string& home) { return home + "/Desktop/"; }

}  // namespace setup_fixture

namespace {

using namespace setup_fixture;

// Runs `body` in a child process with a mount namespace of its own (call it
// while this process has no other thread: the child of a threaded process may
// hang on a lock one of them held), in which
// `folders` (with what they hold) are on one small tmpfs that has `free_pages`
// pages of 4 KiB left: a disk that fills at a chosen write. What `body` returns
// comes back; nullopt when such a namespace cannot be had here (it needs root).
std::optional<json> on_full_disk(const std::vector<std::string>& folders, int free_pages,
                                 const std::function<json()>& body) {
    TempDir disk, out;
    const std::string result = out / "result.json";
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        try {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
                _exit(77);
            for (std::size_t i = 0; i < folders.size(); ++i) {
                const std::string copy = disk / std::to_string(i);
                std::filesystem::create_directory(copy);
                std::filesystem::copy(folders[i], copy,
                                      std::filesystem::copy_options::recursive |
                                          std::filesystem::copy_options::copy_symlinks);
                if (mount(copy.c_str(), folders[i].c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
            }
            const int fd = ::open((disk / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
            static const char block[4096] = {};
            while (::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
            }
            const off_t full = ::lseek(fd, 0, SEEK_END);
            if (::ftruncate(fd, full - static_cast<off_t>(free_pages) * 4096) != 0) _exit(1);
            ::close(fd);
            write_file(result, body().dump());
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 77) return std::nullopt;
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) throw std::runtime_error("the full-disk child failed");
    return json::parse(read_file(result));
}

TEST_F(SetupServerTest, FullDiskAtEachWriteLeavesTheFilesAsTheyWere) {
    write_file(base / "sv_config.json", OLD_CONFIG);
    write_file(base / AGENT_FILE, OLD_AGENT);
    std::set<std::string> failed_at;
    bool succeeded = false;
    for (int free = 0; free <= 8 && !succeeded; ++free) {
        SCOPED_TRACE(free);
        const auto got = on_full_disk({base.path()}, free, [&] {
            json r = json::object();
            try {
                r["result"] = run("abc1", "치과", "admin", "password");
            } catch (const std::exception& e) {
                r["error"] = e.what();
            }
            r["config"] = content_or_null(base / "sv_config.json");
            r["agent"] = content_or_null(base / AGENT_FILE);
            r["entries"] = folder_entries(base.path());
            return r;
        });
        if (!got) GTEST_SKIP() << "no mount namespace of its own here";
        if (got->contains("error")) {
            const std::string msg = got->at("error");
            EXPECT_NE(msg.find("디스크 공간이 부족합니다"), std::string::npos) << msg;
            failed_at.insert(file_named(msg));
            EXPECT_EQ(got->at("config"), OLD_CONFIG);
            EXPECT_EQ(got->at("agent"), OLD_AGENT);
            for (const std::string name : got->at("entries")) EXPECT_EQ(name.find(".sv-keep"), std::string::npos);
        } else {
            EXPECT_EQ(got->at("result").at("ok"), true);
            EXPECT_NE(got->at("config"), OLD_CONFIG);
            EXPECT_NE(got->at("agent"), OLD_AGENT);
            succeeded = true;
        }
    }
    EXPECT_TRUE(succeeded);
    // The disk filled at every write of the set-up in turn, its journal the first.
    EXPECT_EQ(failed_at, (std::set<std::string>{".sv-setup-journal", "server_private.pem", AGENT_FILE, "sv_config.json"}));
}

TEST(InstallationLock, LockFileIsNeverTakenThroughALink) {
    TempDir base, elsewhere;
    write_file(elsewhere / "victim", "data");
    std::filesystem::create_symlink(elsewhere / "victim", base / ".sv-setup.lock");
    EXPECT_THROW(sv::platform::lock_installation(base.path(), 0), std::system_error);
    EXPECT_EQ(read_file(elsewhere / "victim"), "data");
}

TEST(ReplaceAllOrNone, PutsEveryFileBackWhenTheWritesFail) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        bool replace_link;  // the writes replace the link itself instead of writing through it
    };
    for (const Case& c : {Case{"written through the link", false}, Case{"the link replaced", true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string plain = dir / "plain.json", missing = dir / "missing.json", link = dir / "link.json",
                          target = dir / "target.json";
        write_file(plain, "old plain");
        fs::permissions(sv::test::fs_path(plain), fs::perms(0640));
        write_file(target, "old target");
        fs::create_symlink("target.json", sv::test::fs_path(link));
        auto writes = [&] {
            sv::platform::write_file_atomic(plain, "new plain");
            sv::platform::write_file_atomic(missing, "new");
            if (c.replace_link) {
                fs::remove(sv::test::fs_path(link));
                write_file(link, "a file now");
            } else {
                sv::platform::write_file_atomic(link, "new through the link");
            }
            throw sv::core::ConfigError("늦은 실패");
        };
        EXPECT_THROW(sv::core::setup::detail::replace_all_or_none({plain, missing, link}, writes), sv::core::ConfigError);
        EXPECT_EQ(read_file(plain), "old plain");
        EXPECT_EQ(fs::status(sv::test::fs_path(plain)).permissions(), fs::perms(0640));
        EXPECT_FALSE(exists(missing));
        EXPECT_TRUE(fs::is_symlink(sv::test::fs_path(link)));
        EXPECT_EQ(fs::read_symlink(sv::test::fs_path(link)), "target.json");
        EXPECT_EQ(read_file(target), "old target");
        const auto left = folder_entries(dir.path());
        EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
                  (std::set<std::string>{"plain.json", "link.json", "target.json"}));
    }
}

TEST_F(SetupClientTest, ShortcutThatCannotBeWrittenPutsTheAgentSettingsBack) {
    HealthServer server(200);
    const std::string old = "{\r\n  \"clinic_code\": \"OLD1\",\r\n  \"db_password\": \"비밀\"\r\n}";
    write_file(base / AGENT_FILE, old);
    write_file(home / "Desktop", "a file where the desktop folder goes");
    EXPECT_THROW(sv::core::setup::setup_client(server.address(), "ab1", base.path(), true), sv::core::WriteError);
    EXPECT_EQ(read_file(base / AGENT_FILE), old);
    // And with no agent settings before, none after.
    std::filesystem::remove(sv::test::fs_path(base / AGENT_FILE));
    EXPECT_THROW(sv::core::setup::setup_client(server.address(), "ab1", base.path(), true), sv::core::WriteError);
    EXPECT_FALSE(exists(base / AGENT_FILE));
}

TEST_F(SetupClientTest, FullDiskAtEachWriteLeavesTheAgentSettingsAsTheyWere) {
    const std::string old = "{\r\n  \"clinic_code\": \"OLD1\",\r\n  \"db_password\": \"비밀\"\r\n}";
    write_file(base / AGENT_FILE, old);
    const std::string link = home / "Desktop/셀바린.desktop";
    std::set<std::string> failed_at;
    bool succeeded = false;
    for (int free = 0; free <= 6 && !succeeded; ++free) {
        SCOPED_TRACE(free);
        const auto got = on_full_disk({base.path(), home.path()}, free, [&] {
            // Started in the child: a process must not fork while other threads
            // run (one of them may hold a lock the child would wait on for ever).
            HealthServer server(200);
            json r = json::object();
            try {
                r["result"] = sv::core::result_object(sv::core::setup::setup_client(server.address(), "ab1", base.path(), true));
            } catch (const std::exception& e) {
                r["error"] = e.what();
            }
            r["agent"] = content_or_null(base / AGENT_FILE);
            r["shortcut"] = exists(link);
            return r;
        });
        if (!got) GTEST_SKIP() << "no mount namespace of its own here";
        if (got->contains("error")) {
            const std::string msg = got->at("error");
            EXPECT_NE(msg.find("디스크 공간이 부족합니다"), std::string::npos) << msg;
            failed_at.insert(file_named(msg));
            EXPECT_EQ(got->at("agent"), old);
            EXPECT_EQ(got->at("shortcut"), false);
        } else {
            EXPECT_EQ(got->at("result").at("ok"), true);
            EXPECT_EQ(got->at("shortcut"), true);
            succeeded = true;
        }
    }
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(failed_at, (std::set<std::string>{".sv-setup-journal", AGENT_FILE, "셀바린.desktop"}));
}

// ------------------------------------------------------------------ desktop shortcut (freedesktop)

// A user's home with the desktop's settings in it: HOME points here and
// XDG_CONFIG_HOME is unset, so user-dirs.dirs is read from .config.
struct Home {
    TempDir dir;
    EnvVar home_env{"HOME", dir.path()};
    EnvVar config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvVar profile_env{"USERPROFILE", "/nowhere"};  // a Windows variable, ignored here

    std::string operator/(const std::string& name) const { return dir / name; }
    void user_dirs(const std::string& text) const {
        std::filesystem::create_directories(dir / ".config");
        write_file(dir / ".config/user-dirs.dirs", text);
    }
};

// A Desktop Entry read as the format defines it: a group header, then key=value
// lines whose values hold the escapes \s \n \t \r and \\.
struct Entry {
    std::vector<std::string> headers;
    std::vector<std::pair<std::string, std::string>> keys;  // in file order, unescaped

    explicit Entry(const std::string& text) {
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '[') {
                headers.push_back(line);
                continue;
            }
            const auto eq = line.find('=');
            if (eq == std::string::npos) throw std::runtime_error("not a key line: " + line);
            // Readers may trim the blanks around a value: those it holds must be escaped.
            std::string value = line.substr(eq + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            keys.emplace_back(line.substr(0, eq), unescape(value));
        }
    }
    std::vector<std::string> key_names() const {
        std::vector<std::string> names;
        for (const auto& [k, v] : keys) names.push_back(k);
        return names;
    }
    std::string at(const std::string& key) const {
        for (const auto& [k, v] : keys)
            if (k == key) return v;
        throw std::runtime_error("no key " + key);
    }
    static std::string unescape(const std::string& v) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] != '\\' || i + 1 == v.size()) {
                out += v[i];
                continue;
            }
            switch (v[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += std::string("\\") + v[i];
            }
        }
        return out;
    }
};

const std::vector<std::string> ENTRY_KEYS = {"Version", "Type", "Name", "URL", "Icon"};

TEST(DesktopShortcut, GoesToTheDesktopFolderThatUserDirsNames) {
    // As xdg-user-dirs-update writes it on a Korean desktop.
    const std::string korean =
        "# This file is written by xdg-user-dirs-update\n"
        "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
        "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
        "# absolute path. No other format is supported.\n"
        "# \n"
        "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/다운로드\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\n";
    struct Case {
        const char* what;
        std::optional<std::string> file;  // user-dirs.dirs; none when nullopt
        std::string folder;               // "~" is the home, "@" another folder
    };
    const Case cases[] = {
        {"no user-dirs.dirs", std::nullopt, "~/Desktop"},
        {"Korean desktop", korean, "~/바탕화면"},
        {"CR LF lines", "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\r\n", "~/바탕화면"},
        {"absolute path", "XDG_DESKTOP_DIR=\"@/desk\"\n", "@/desk"},
        {"shell escapes", "XDG_DESKTOP_DIR=\"$HOME/my \\\"desk\\\" \\\\ \\$x\"\n", "~/my \"desk\" \\ $x"},
        {"unquoted, indented, commented", "  XDG_DESKTOP_DIR=$HOME/Bureau  # mine\n", "~/Bureau"},
        {"the home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "~"},
        {"trailing slash", "XDG_DESKTOP_DIR=\"$HOME/desk/\"\n", "~/desk"},
        {"the last line counts", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", "~/b"},
        {"commented out", "#XDG_DESKTOP_DIR=\"$HOME/x\"\n", "~/Desktop"},
        {"other folders only", "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\n", "~/Desktop"},
        {"relative: not a form of the file", "XDG_DESKTOP_DIR=\"바탕화면\"\n", "~/Desktop"},
        {"another variable", "XDG_DESKTOP_DIR=\"$HOMEDIR/x\"\n", "~/Desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        TempDir other;
        auto fill = [&](std::string s) {
            for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, other.path());
            if (!s.empty() && s[0] == '~') s.replace(0, 1, home.dir.path());
            return s;
        };
        if (c.file) home.user_dirs(fill(*c.file));
        const std::string want = fill(c.folder) + "/셀바린.desktop";
        EXPECT_EQ(sv::platform::write_desktop_shortcut("셀바린", "http://a:1/admin/login"), want);
        EXPECT_TRUE(exists(want));
    }
}

TEST(DesktopShortcut, UserDirsIsReadFromAnAbsoluteConfigHome) {
    Home home;
    home.user_dirs("XDG_DESKTOP_DIR=\"$HOME/not-this\"\n");
    TempDir config;
    write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n");
    {
        EnvVar set("XDG_CONFIG_HOME", config.path());
        EXPECT_EQ(sv::platform::write_desktop_shortcut("셀바린", "http://a:1/"), home / "바탕화면/셀바린.desktop");
    }
    {
        EnvVar relative("XDG_CONFIG_HOME", "config");  // to be ignored, as unset
        EXPECT_EQ(sv::platform::write_desktop_shortcut("셀바린", "http://a:1/"), home / "not-this/셀바린.desktop");
    }
}

TEST(DesktopShortcut, IsAnExecutableLinkEntryWithLfLines) {
    Home home;
    const std::string path = sv::platform::write_desktop_shortcut("셀바린", "http://192.168.0.10:8100/admin/login");
    const std::string text = read_file(path);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    const Entry e(text);
    EXPECT_EQ(e.headers, std::vector<std::string>{"[Desktop Entry]"});
    EXPECT_EQ(e.key_names(), ENTRY_KEYS);
    EXPECT_EQ(e.at("Version"), "1.0");
    EXPECT_EQ(e.at("Type"), "Link");
    EXPECT_EQ(e.at("Name"), "셀바린");
    EXPECT_EQ(e.at("URL"), "http://192.168.0.10:8100/admin/login");
    EXPECT_FALSE(e.at("Icon").empty());

    // Executable, as GNOME and KDE want it, with execute rights where there are read rights.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(st.st_mode & 0111, (st.st_mode & 0444) >> 2);

    // A shortcut already there, made unexecutable by hand, is replaced whole and
    // executable again, keeping its owner-only rights.
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(sv::platform::write_desktop_shortcut("셀바린", "http://b:2/admin/login"), path);
    EXPECT_EQ(Entry(read_file(path)).at("URL"), "http://b:2/admin/login");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(folder_entries(home / "Desktop"), std::vector<std::string>{"셀바린.desktop"});
}

TEST(DesktopShortcut, NoNameOrAddressAddsALineOfItsOwn) {
    struct Case {
        std::string name, url;
    };
    const Case cases[] = {
        {"셀바린\nExec=sh -c 'rm -rf ~'", "http://a:1/admin/login"},
        {"셀바린", "http://a:1/\nType=Application\nExec=evil"},
        {"셀바린", "http://a:1/\r\n[Desktop Action x]\r\nExec=evil"},
        {"셀바린\\", "http://a:1/\\nExec=evil\\"},  // a backslash before "n" stays two characters
        {" 셀바린\t", "\thttp://a:1/ "},            // white space a reader would trim
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " | " + c.url);
        Home home;
        const std::string path = sv::platform::write_desktop_shortcut(c.name, c.url);
        EXPECT_EQ(path, home / "Desktop/" + c.name + ".desktop");
        const Entry e(read_file(path));
        EXPECT_EQ(e.headers, std::vector<std::string>{"[Desktop Entry]"});
        EXPECT_EQ(e.key_names(), ENTRY_KEYS);
        EXPECT_EQ(e.at("Type"), "Link");
        EXPECT_EQ(e.at("Name"), c.name);
        EXPECT_EQ(e.at("URL"), c.url);
    }
}

TEST(DesktopShortcut, NameThatIsNoFileNameIsRefusedBeforeAnythingIsWritten) {
    for (const std::string& name : std::vector<std::string>{"", "../셀바린", std::string("셀바\0린", 10)}) {
        SCOPED_TRACE(name);
        Home home;
        try {
            sv::platform::write_desktop_shortcut(name, "http://a:1/");
            ADD_FAILURE() << "written";
        } catch (const sv::platform::ShortcutError& e) {
            EXPECT_EQ(e.step, sv::platform::ShortcutStep::file);
            EXPECT_EQ(e.code(), std::errc::invalid_argument);
        }
        EXPECT_TRUE(folder_entries(home.dir.path()).empty());
    }
}

// What cannot be written is told by step, folder or file, and a code that
// compares with std::errc; the set-up turns it into its own message.
TEST(DesktopShortcut, FailuresNameTheFolderOrTheFile) {
    struct Case {
        const char* what;
        std::string desktop;  // in the home; "file:" makes it a file
        sv::platform::ShortcutStep step;
        std::string path;  // in the home
        std::errc code;
        std::string message;  // after the home's path and before the reason
    };
    const Case cases[] = {
        {"parent missing: only one level is made", "없는/바탕화면", sv::platform::ShortcutStep::folder,
         "없는/바탕화면", std::errc::no_such_file_or_directory, "/없는/바탕화면 폴더를 만들지 못했습니다: "},
        {"the desktop is a file", "file:바탕화면", sv::platform::ShortcutStep::file, "바탕화면/셀바린.desktop",
         std::errc::not_a_directory, "/바탕화면/셀바린.desktop 파일을 쓰지 못했습니다: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        const bool as_file = c.desktop.rfind("file:", 0) == 0;
        const std::string desktop = as_file ? c.desktop.substr(5) : c.desktop;
        home.user_dirs("XDG_DESKTOP_DIR=\"$HOME/" + desktop + "\"\n");
        if (as_file) write_file(home / desktop, "x");
        try {
            sv::platform::write_desktop_shortcut("셀바린", "http://a:1/");
            ADD_FAILURE() << "written";
        } catch (const sv::platform::ShortcutError& e) {
            EXPECT_EQ(e.step, c.step);
            EXPECT_EQ(e.path, home / c.path);
            EXPECT_EQ(e.code(), c.code);
        }
        try {
            sv::core::setup::shortcut("셀바린", "http://a:1/");
            ADD_FAILURE() << "written";
        } catch (const sv::core::WriteError& e) {
            const std::string msg = e.what();
            const std::string head = home.dir.path() + c.message;
            EXPECT_EQ(msg.substr(0, head.size()), head);
            EXPECT_GT(msg.size(), head.size());  // and a reason
        }
        if (as_file) {
            EXPECT_EQ(read_file(home / desktop), "x");
        }
        EXPECT_FALSE(exists(home / "없는"));
    }
}

}  // namespace

namespace {

using namespace setup_fixture;

// The installation files and what a set-up leaves beside them.
struct Pair {
    json config, agent;
    bool operator==(const Pair&) const = default;
};

Pair pair_in(const TempDir& base) {
    return {content_or_null(base / "sv_config.json"), content_or_null(base / AGENT_FILE)};
}

// Names of what a set-up keeps while it runs: the old files' second names and its journal.
std::vector<std::string> leftovers(const TempDir& base) {
    std::vector<std::string> out;
    for (const auto& name : folder_entries(base.path()))
        if (name.rfind(".sv-keep-", 0) == 0 || name == ".sv-setup-journal") out.push_back(name);
    return out;
}

// Runs `body` in a child process and waits for it: true when SIGKILL ended it.
bool killed_in_child(const std::function<void()>& body, int kill_after_us = -1) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        try {
            body();
        } catch (...) {
        }
        _exit(0);
    }
    if (kill_after_us >= 0) {
        usleep(static_cast<useconds_t>(kill_after_us));
        kill(pid, SIGKILL);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
}

}  // namespace

TEST_F(SetupServerTest, KilledBetweenItsTwoRenamesItIsPutBackAtTheNextStartOrSetUp) {
    // The moment the red team found: sv_config.json already names the new clinic,
    // the agent settings still the old one.
    auto kill_between_the_renames = [&] {
        write_file(base / "sv_config.json", OLD_CONFIG);
        write_file(base / AGENT_FILE, OLD_AGENT);
        const bool killed = killed_in_child([&] {
            const auto lock = sv::core::setup::detail::lock_for_setup(base.path());
            sv::core::setup::detail::ServerAnswers a{"NEW1", "새치과", 9100, false, "https://central.example", true};
            sv::core::setup::detail::ServerSetupSteps steps;
            steps.owner = []() -> sv::core::setup::detail::OwnerAccount {
                raise(SIGKILL);
                return {};
            };
            sv::core::setup::detail::run_server_setup(base.path(), a, steps,
                                               [&]() -> sv::core::Component& { return *fake.component; }, lock);
        });
        ASSERT_TRUE(killed);
        ASSERT_NE(read_file(base / "sv_config.json"), OLD_CONFIG);
        ASSERT_EQ(read_file(base / AGENT_FILE), OLD_AGENT);
    };
    const Pair old{json(OLD_CONFIG), json(OLD_AGENT)};

    // The next start (the desktop app's, the service's) puts the old pair back.
    kill_between_the_renames();
    if (HasFatalFailure()) return;
    const auto undone = sv::core::setup::detail::put_back_unfinished_if_free(base.path());
    EXPECT_TRUE(undone.undone);
    EXPECT_FALSE(undone.left);
    EXPECT_EQ(pair_in(base), old);
    EXPECT_EQ(leftovers(base), std::vector<std::string>{});
    // Nothing more to do at the start after that.
    EXPECT_FALSE(sv::core::setup::detail::put_back_unfinished_if_free(base.path()).undone);

    // A start by someone who may not take the lock at all puts nothing back,
    // but does not go on as if nothing had happened either.
    kill_between_the_renames();
    if (HasFatalFailure()) return;
    {
        namespace fs = std::filesystem;
        const fs::path lock = fs::path(base.path()) / ".sv-setup.lock";
        fs::remove(lock);
        fs::create_directory(lock);  // one way to be refused the lock, as root too
        const auto refused = sv::core::setup::detail::put_back_unfinished_if_free(base.path());
        EXPECT_FALSE(refused.undone);
        EXPECT_TRUE(refused.left);
        EXPECT_EQ(fs::path(refused.path).filename(), ".sv-setup-journal");
        fs::remove(lock);
        EXPECT_TRUE(sv::core::setup::detail::put_back_unfinished_if_free(base.path()).undone);
        fs::remove(lock);
        fs::create_directory(lock);
        EXPECT_FALSE(sv::core::setup::detail::put_back_unfinished_if_free(base.path()).left) << "no journal, nothing to say";
        fs::remove(lock);
    }
    EXPECT_EQ(pair_in(base), old);

    // The next set-up does so before it keeps the files as the old ones: when it
    // fails in turn, what it puts back is the pair from before the killed one.
    kill_between_the_renames();
    if (HasFatalFailure()) return;
    {
        EnvVar fail("SV_FAKE_FAIL", "register_clinic");
        EXPECT_THROW(run("abc1", "치과", "admin", "password"), sv::core::ComponentError);
    }
    EXPECT_EQ(pair_in(base), old);
    EXPECT_EQ(leftovers(base), std::vector<std::string>{});

    // And one that succeeds leaves its own pair and nothing beside it.
    kill_between_the_renames();
    if (HasFatalFailure()) return;
    EXPECT_EQ(run("abc1", "치과", "admin", "password")["ok"], true);
    EXPECT_EQ(json::parse(read_file(base / "sv_config.json"))["clinic_code"], "ABC1");
    EXPECT_EQ(json::parse(read_file(base / AGENT_FILE))["clinic_code"], "ABC1");
    EXPECT_EQ(json::parse(read_file(base / AGENT_FILE))["db_password"], "비밀");
    EXPECT_EQ(leftovers(base), std::vector<std::string>{});
}

TEST_F(SetupServerTest, KilledAtAnyMomentTheNextStartFindsOneSetUpsPair) {
    constexpr int kKills = 150;
    const Pair old{json(OLD_CONFIG), json(OLD_AGENT)};
    auto restore = [&] {
        write_file(base / "sv_config.json", OLD_CONFIG);
        write_file(base / AGENT_FILE, OLD_AGENT);
    };
    auto set_up = [&] { run("new1", "새치과", "boss", "password123", 9100); };

    // The new pair as a set-up that runs to its end leaves it, and how long it takes.
    restore();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(killed_in_child(set_up));
    const auto each_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    const Pair fresh = pair_in(base);
    ASSERT_NE(fresh, old);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kills within " + std::to_string(each_us) + " us");
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long long> delay_us(0, each_us + each_us / 4);
    int mixed_before = 0;
    for (int k = 1; k <= kKills; ++k) {
        restore();
        killed_in_child(set_up, static_cast<int>(delay_us(rng)));
        const Pair found = pair_in(base);
        mixed_before += found != old && found != fresh;
        sv::core::setup::detail::put_back_unfinished_if_free(base.path());
        const Pair now = pair_in(base);
        ASSERT_TRUE(now == old || now == fresh) << "kill " << k << ": a mixed pair after the next start";
        ASSERT_EQ(leftovers(base), std::vector<std::string>{}) << "kill " << k;
    }
    std::printf("%d kills, %d left a mixed pair that the next start put back\n", kKills, mixed_before);
}

TEST_F(SetupServerTest, AKeyAnotherAccountPlantedIsRefusedNamingItAndNothingChanges) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another account";
    // A member of the group puts a key of their choosing in secrets/ before
    // another member's set-up: kept, it would encrypt the clinic's DentWeb login
    // with a key its maker knows.
    constexpr uid_t OTHER = sv::test::NOBODY;
    struct Case {
        const char* what;
        std::function<void(const std::string& key)> make;
        std::string says;
    };
    const std::string pem = "-----BEGIN PRIVATE KEY-----\r\nplanted\r\n-----END PRIVATE KEY-----\r\n";
    const Case cases[] = {
        {"another account's file",
         [&](const std::string& key) {
             write_file(key, pem);
             ASSERT_EQ(chmod(key.c_str(), 0600), 0);
             ASSERT_EQ(chown(key.c_str(), OTHER, OTHER), 0);
         },
         " 파일이 다른 사용자(nobody)의 것이어서 암호화 열쇠로 쓰지 않았습니다"},
        {"a file others may read",
         [&](const std::string& key) {
             write_file(key, pem);
             ASSERT_EQ(chmod(key.c_str(), 0644), 0);
         },
         " 파일을 다른 사용자도 읽거나 바꿀 수 있어 암호화 열쇠로 쓸 수 없습니다"},
        {"another account's link to a key of ours",
         [&](const std::string& key) {
             write_file(base / "elsewhere.pem", pem);
             ASSERT_EQ(chmod((base / "elsewhere.pem").c_str(), 0600), 0);
             std::filesystem::create_symlink(base / "elsewhere.pem", key);
             ASSERT_EQ(lchown(key.c_str(), OTHER, OTHER), 0);
         },
         " 이(가) 파일이 아니라 링크여서 암호화 열쇠로 쓸 수 없습니다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(base / "secrets");
        std::filesystem::create_directory(base / "secrets");
        write_file(base / "sv_config.json", OLD_CONFIG);
        write_file(base / AGENT_FILE, OLD_AGENT);
        std::filesystem::remove(fake.log);
        const std::string key = base / KEY_FILE;
        c.make(key);
        if (HasFatalFailure()) return;
        try {
            run("abc1", "치과", "admin", "password");
            ADD_FAILURE() << "no error";
        } catch (const sv::core::ConfigError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(key + c.says, 0), 0u) << e.what();
        }
        EXPECT_EQ(pair_in(base), (Pair{json(OLD_CONFIG), json(OLD_AGENT)}));
        EXPECT_TRUE(fake.calls().empty());
        EXPECT_EQ(leftovers(base), std::vector<std::string>{});
        struct stat st {};
        ASSERT_EQ(lstat(key.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode) || read_file(key) == pem);
    }
    // The set-up's own key, as it left it, is used as it is.
    std::filesystem::remove_all(base / "secrets");
    ASSERT_EQ(run("abc1", "치과", "admin", "password")["ok"], true);
    const std::string made = read_file(base / KEY_FILE);
    ASSERT_EQ(run("abc1", "치과", "admin", "password")["ok"], true);
    EXPECT_EQ(read_file(base / KEY_FILE), made);
}

TEST_F(SetupServerTest, TheStoreAndKeyFoldersMustBeRealFoldersOfTheirOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make folders and links of another account";
    // What another member may put in place of server_data or secrets: their
    // own folder, or a link (to the other folder, say, so that the service's
    // rights for the store land on the key).
    constexpr uid_t OTHER = sv::test::NOBODY;
    struct Case {
        const char* what;
        const char* folder;
        bool link;
        std::string says;
    };
    const Case cases[] = {
        {"the store's folder another account's", "server_data", false, "다른 사용자의 폴더입니다"},
        {"the key's folder another account's", "secrets", false, "다른 사용자의 폴더입니다"},
        {"the store's folder a link to the key's", "server_data", true, "다른 사용자가 만든 링크여서 따라가지 않았습니다"},
        {"the key's folder a link elsewhere", "secrets", true, "다른 사용자가 만든 링크여서 따라가지 않았습니다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : {"server_data", "secrets", "elsewhere"}) std::filesystem::remove_all(base / f);
        write_file(base / "sv_config.json", OLD_CONFIG);
        write_file(base / AGENT_FILE, OLD_AGENT);
        std::filesystem::remove(fake.log);
        const std::string folder = base / c.folder;
        if (c.link) {
            std::filesystem::create_directory(base / "elsewhere");
            std::filesystem::create_symlink(base / "elsewhere", folder);
            ASSERT_EQ(lchown(folder.c_str(), OTHER, OTHER), 0);
        } else {
            std::filesystem::create_directory(folder);
            ASSERT_EQ(chown(folder.c_str(), OTHER, OTHER), 0);
        }
        try {
            run("abc1", "치과", "admin", "password");
            ADD_FAILURE() << "no error";
        } catch (const sv::core::WriteError& e) {
            EXPECT_EQ(std::string(e.what()), folder + " 폴더를 만들지 못했습니다: " + c.says);
        }
        EXPECT_EQ(pair_in(base), (Pair{json(OLD_CONFIG), json(OLD_AGENT)}));
        EXPECT_TRUE(fake.calls().empty());
        EXPECT_TRUE(!exists(base / "elsewhere") || std::filesystem::is_empty(base / "elsewhere"));
    }
}

TEST(InstallationLock, NobodyOutsideTheFoldersGroupCanHoldIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be an account outside the folder's group";
    // flock needs only a descriptor to read: whoever may open the lock file may
    // hold it, and block every set-up.
    TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);  // others may come in, not write
    const std::string lock = base / ".sv-setup.lock";
    { const auto first = sv::platform::lock_installation(base.path(), 0); ASSERT_TRUE(first); }
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    struct stat folder {};
    ASSERT_EQ(stat(base.path().c_str(), &folder), 0);
    EXPECT_EQ(st.st_gid, folder.st_gid);

    // An outsider cannot open it, so cannot take it, and is told who may.
    const int outsider = sv::test::as_nobody([&] {
        if (::open(lock.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 10;
        try {
            sv::core::setup::detail::lock_for_setup(base.path());
            return 11;
        } catch (const sv::core::WriteError& e) {
            const std::string want = "설치 폴더 " + base.path() + " 를 설정에 쓸 수 없습니다(잠그지 못했습니다): 권한이 없습니다 — "
                                     "이 설치 폴더의 설정은 root 그룹의 사용자만 할 수 있습니다";
            return e.what() == want ? 0 : 12;
        }
    });
    EXPECT_EQ(outsider, 0);

    // A lock file an earlier version left open to all, which an outsider holds
    // already: a closed one takes its name, and set-ups go on.
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (setgid(sv::test::NOBODY) != 0 || setuid(sv::test::NOBODY) != 0) _exit(99);
        const int fd = ::open(lock.c_str(), O_RDONLY);
        const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(ok, 1) << "the outsider could not hold the old lock file";
    const auto taken = sv::platform::lock_installation(base.path(), 0);
    EXPECT_TRUE(taken);
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}
