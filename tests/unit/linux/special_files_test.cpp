// Installation files that are not plain files: pipes, devices, symbolic links.
// Reading them must never wait or fill the memory, and writing through a link
// must leave the link where it is. Each read runs in a child process with a
// deadline (files_system.hpp's guarded), so a read that hangs fails the test
// instead of hanging it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "../files_system.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "tempdir.hpp"

using namespace sv::core;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::write_file;
namespace fs = std::filesystem;

namespace {

using sv::test::files::guarded;
using sv::test::files::TIMED_OUT;

unsigned file_mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

bool is_link(const std::string& path) {
    std::error_code ec;
    return fs::is_symlink(sv::test::fs_path(path), ec);
}

struct Install {
    TempDir dir;
    std::string cfg = dir / "sv_config.json";
    std::string acfg = dir / "에이전트설정.json";
    std::string role = dir / "sv_role.txt";
};

// What an installation file can be made into that is not a file to read.
enum class Special { fifo, link_to_fifo, link_to_dev_zero, folder };

const char* name_of(Special s) {
    switch (s) {
        case Special::fifo: return "APipe";
        case Special::link_to_fifo: return "ALinkToAPipe";
        case Special::link_to_dev_zero: return "ALinkToDevZero";
        case Special::folder: return "AFolder";
    }
    return "Unknown";
}

std::string special_name(const testing::TestParamInfo<Special>& info) { return name_of(info.param); }

void make(Special s, const std::string& path, const TempDir& elsewhere) {
    const std::string fifo = elsewhere / "pipe";
    switch (s) {
        case Special::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        case Special::link_to_fifo:
            if (!fs::exists(fifo)) {
                ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
            }
            fs::create_symlink(fifo, path);
            break;
        case Special::link_to_dev_zero: fs::create_symlink("/dev/zero", path); break;
        case Special::folder: fs::create_directory(path); break;
    }
}

}  // namespace

class SpecialInstallationFile : public testing::TestWithParam<Special> {};

TEST_P(SpecialInstallationFile, ReadingAnyInstallationFileReturnsAtOnceAsUnreadable) {
    const Special s = GetParam();
    Install in;
    TempDir elsewhere;
    make(s, in.cfg, elsewhere);
    make(s, in.acfg, elsewhere);
    make(s, in.role, elsewhere);
    // Each of the start's questions, as the app asks them before its window
    // appears: unreadable files count as empty, as a corrupt one does; the
    // configuration's name alone still makes this the server PC.
    const int status = guarded(10, [&] {
        if (read_json(in.cfg) != json::object()) return 10;
        if (read_json(in.acfg) != json::object()) return 11;
        if (installed_role(in.role) != Role::none) return 12;
        if (mode(in.cfg, in.acfg) != Role::server) return 13;
        if (server_url(in.cfg, in.acfg) != "http://127.0.0.1:8100") return 14;
        if (mode(in.dir / "none.json", in.acfg) != Role::none) return 15;
        return 0;
    });
    EXPECT_EQ(status, 0) << (status == TIMED_OUT ? "the read hung" : "");
}

INSTANTIATE_TEST_SUITE_P(SpecialFiles, SpecialInstallationFile,
                         testing::Values(Special::fifo, Special::link_to_fifo, Special::link_to_dev_zero,
                                         Special::folder),
                         special_name);

// The bounded read of what is not a plain file, besides the cases every
// system has (files_test.cpp).
namespace sv::test::files {
namespace {

const std::error_condition NOT_REGULAR =
    std::error_code(sv::platform::FileError::not_regular).default_error_condition();

const BoundedCase LINUX_BOUNDED_CASES[] = {
    {"APipe",
     [](const TempDir& dir) {
         EXPECT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
         return dir / "pipe";
     },
     1 << 20, std::nullopt, NOT_REGULAR},
    {"DevZero", [](const TempDir&) { return std::string("/dev/zero"); }, 1 << 20, std::nullopt, NOT_REGULAR},
    // A file of the system's that states no size and is read to its end all the same.
    {"AFileThatStatesNoSize", [](const TempDir&) { return std::string("/proc/self/status"); }, 1 << 20,
     std::nullopt, {}, "Umask:"},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(SpecialFiles, BoundedRead, testing::ValuesIn(LINUX_BOUNDED_CASES), bounded_case_name);

}  // namespace sv::test::files

TEST(SpecialFiles, ARewriteReplacesAPipeButNeverWritesADevice) {
    struct Case {
        Special special;
        bool replaced;  // a settings file takes its place; else a WriteError that names the file
    };
    const Case cases[] = {{Special::fifo, true}, {Special::link_to_fifo, false}, {Special::link_to_dev_zero, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.special));
        Install in;
        TempDir elsewhere;
        make(c.special, in.acfg, elsewhere);
        const int status = guarded(10, [&] {
            try {
                rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
                return c.replaced ? 0 : 10;
            } catch (const WriteError& e) {
                const std::string want = in.acfg + " 파일을 쓰지 못했습니다: 링크가 일반 파일이 아닌 것을 가리킵니다";
                return !c.replaced && e.what() == want ? 0 : 11;
            }
        });
        ASSERT_EQ(status, 0) << (status == TIMED_OUT ? "the rewrite hung" : "");
        if (c.replaced) {
            EXPECT_EQ(read_json(in.acfg), json({{"clinic_code", "A"}}));
        } else {
            EXPECT_TRUE(is_link(in.acfg));  // left as it was
        }
    }
    struct stat st {};
    ASSERT_EQ(stat("/dev/zero", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(SymlinkedSettings, ARewriteWritesTheTargetAndKeepsTheLink) {
    // The agent may keep its settings file in a folder of its own, with a link
    // to it in the installation folder.
    struct Case {
        const char* what;
        std::function<void(const std::string& link, const std::string& target, const TempDir& agent)> make;
        bool target_existed;
    };
    const Case cases[] = {
        {"absolute link", [](auto& link, auto& target, auto&) { fs::create_symlink(target, link); }, true},
        {"relative link",
         [](auto& link, auto& target, auto&) { fs::create_symlink(fs::relative(target, fs::path(link).parent_path()), link); },
         true},
        {"a link to a link",
         [](auto& link, auto& target, auto& agent) {
             fs::create_symlink(target, agent / "via");
             fs::create_symlink(agent / "via", link);
         },
         true},
        {"a link to a file not there yet", [](auto& link, auto& target, auto&) { fs::create_symlink(target, link); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install in;
        TempDir agent;
        const std::string target = agent / "settings.json";
        if (c.target_existed) {
            write_file(target, R"({"db_password": "pw", "clinic_code": "OLD"})");
            chmod(target.c_str(), 0644);
        }
        c.make(in.acfg, target, agent);
        rewrite_agent_settings(in.acfg, {{"clinic_code", "NEW"}});
        EXPECT_TRUE(is_link(in.acfg));
        const json want = c.target_existed ? json({{"db_password", "pw"}, {"clinic_code", "NEW"}})
                                           : json({{"clinic_code", "NEW"}});
        EXPECT_EQ(read_json(target), want);
        EXPECT_EQ(file_mode(target), 0660u);  // the database login is the group's alone, there too
        // Nothing was left beside the link, and no temporary beside the target.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(in.dir.path())) names.push_back(sv::test::utf8_of(e.path().filename()));
        EXPECT_EQ(names, std::vector<std::string>{"에이전트설정.json"});
        for (const auto& e : fs::directory_iterator(agent.path()))
            EXPECT_NE(e.path().filename().string().rfind(".sv-tmp-", 0), 0u) << e.path();
    }
}

TEST(SymlinkedSettings, ALinkAnotherAccountMadeIsNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a link of another account";
    // Another member's link in the data folder, to a file of the system's: a
    // set-up run by root must not replace what it leads to.
    Install in;
    TempDir elsewhere;
    const std::string victim = elsewhere / "system.json";
    write_file(victim, "{\"system\": true}");
    fs::create_symlink(victim, in.acfg);
    ASSERT_EQ(lchown(in.acfg.c_str(), 65534, 65534), 0);
    try {
        rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
        ADD_FAILURE() << "written through";
    } catch (const WriteError& e) {
        EXPECT_EQ(std::string(e.what()),
                  in.acfg + " 파일을 쓰지 못했습니다: 다른 사용자가 만든 링크여서 따라가지 않았습니다");
    }
    fs::create_symlink(victim, in.cfg);
    ASSERT_EQ(lchown(in.cfg.c_str(), 65534, 65534), 0);
    EXPECT_THROW(write_json(in.cfg, json::object()), WriteError);
    EXPECT_EQ(read_file(victim), "{\"system\": true}");
    EXPECT_TRUE(is_link(in.acfg) && is_link(in.cfg));
    // Its maker's own writes follow it, as they could write there anyway.
    chmod(elsewhere.path().c_str(), 0777);
    chmod(victim.c_str(), 0666);
    chmod(in.dir.path().c_str(), 0777);
    const int status = guarded(10, [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 99;
        write_json(in.cfg, json{{"port", 1}});
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_json(victim), json({{"port", 1}}));
}

// The names in `folder`.
std::vector<std::string> names_in(const TempDir& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder.path())) out.push_back(sv::test::utf8_of(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SymlinkedSettings, ALinkToAFileThisUserMayNotReadIsRefusedAndLeftAsItIs) {
    Install in;
    TempDir agent;
    const std::string target = agent / "settings.json";
    write_file(target, "{\"db_password\": \"pw\"}");
    chmod(target.c_str(), 0600);
    chmod(agent.path().c_str(), 0777);
    chmod(in.dir.path().c_str(), 0777);
    fs::create_symlink(target, in.acfg);
    const int status = guarded(10, [&] {
        if (geteuid() == 0 && setuid(65534) != 0) return 99;
        try {
            rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
            return 10;
        } catch (const ConfigError& e) {
            // Named, with why: the edit would have to drop what it cannot see.
            const std::string want = in.acfg + " 파일을 읽을 수 없어 고쳐 쓸 수 없습니다: ";
            return std::string(e.what()).rfind(want, 0) == 0 ? 0 : 11;
        }
    });
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(is_link(in.acfg));
    EXPECT_EQ(read_file(target), "{\"db_password\": \"pw\"}");
    EXPECT_EQ(names_in(agent), std::vector<std::string>{"settings.json"});
}

TEST(SymlinkedSettings, ContentOurReaderRefusesIsEditedInTheTarget) {
    // The packaged layout: the link sits in a folder only root may write.
    Install in;
    TempDir agent;
    const std::string target = agent / "settings.json";
    write_file(target, "{\"db_password\": \"pw\", \"n\": 1e400}");
    fs::create_symlink(target, in.acfg);
    chmod(in.dir.path().c_str(), 0555);
    chmod(agent.path().c_str(), 0777);
    const int status = guarded(10, [&] {
        if (geteuid() == 0 && setuid(65534) != 0) return 99;
        rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
        return 0;
    });
    chmod(in.dir.path().c_str(), 0755);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(is_link(in.acfg));
    EXPECT_EQ(read_file(target), "{\"db_password\": \"pw\", \"n\": 1e400, \"clinic_code\": \"A\"}");
    EXPECT_EQ(names_in(agent), std::vector<std::string>{"settings.json"});
}

TEST(KeyFile, WhatCannotBeAKeyIsAnErrorThatNamesIt) {
    // Only looked at, never opened: a pipe there does not hold the set-up up. A
    // link is never the key, wherever it leads: whoever made it chose the key.
    struct Case {
        const char* what;
        std::function<void(const std::string& key, const TempDir& elsewhere)> make;
        const char* says;
    };
    const Case cases[] = {
        {"a pipe", [](auto& key, auto&) { mkfifo(key.c_str(), 0600); }, " 이(가) 일반 파일이 아니어서"},
        {"a link to /dev/zero", [](auto& key, auto&) { fs::create_symlink("/dev/zero", key); },
         " 이(가) 파일이 아니라 링크여서"},
        {"a link to nothing", [](auto& key, auto& elsewhere) { fs::create_symlink(elsewhere / "gone.pem", key); },
         " 이(가) 파일이 아니라 링크여서"},
        {"a link to a key kept elsewhere",
         [](auto& key, auto& elsewhere) {
             write_file(elsewhere / "kept.pem", "-----BEGIN PRIVATE KEY-----\r\n");
             chmod((elsewhere / "kept.pem").c_str(), 0600);
             fs::create_symlink(elsewhere / "kept.pem", key);
         },
         " 이(가) 파일이 아니라 링크여서"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir base, elsewhere;
        fs::create_directory(base / "secrets");
        const std::string key = base / "secrets/server_private.pem";
        c.make(key, elsewhere);
        const int status = guarded(10, [&] {
            try {
                sv::core::setup::detail::ensure_server_key(base.path());
                return 10;
            } catch (const ConfigError& e) {
                const std::string want = key + c.says + " 암호화 열쇠로 쓸 수 없습니다";
                return std::string(e.what()).rfind(want, 0) == 0 ? 0 : 12;
            }
        });
        EXPECT_EQ(status, 0) << (status == TIMED_OUT ? "the check hung" : "");
        EXPECT_TRUE(is_link(key) || fs::is_fifo(key));  // left as it was
    }
}
