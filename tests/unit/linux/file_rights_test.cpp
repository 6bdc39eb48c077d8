// The Linux backend's file rights and replacement: modes by file kind and
// umask, rights kept across a replacement, the group of shared secrets and of
// the folders made for them, files of other accounts, and the temporaries a
// killed writer leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "../install_fixture.hpp"
#include "as_nobody.hpp"
#include "component.hpp"
#include "elevation.hpp"
#include "env_var.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "tempdir.hpp"

using namespace sv::core;
using sv::test::aside_files;
using sv::test::Install;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::write_file;

namespace {

unsigned file_mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

gid_t file_group(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// A group nobody here belongs to, for the installation folder's.
constexpr gid_t kGroup = 4242;


// Restores the process's umask when the test ends, however it ends.
class Umask {
public:
    explicit Umask(mode_t m) : old_(umask(m)) {}
    ~Umask() { umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

const char* kind_name(sv::platform::FileKind kind) {
    switch (kind) {
        case sv::platform::FileKind::ordinary: return "Ordinary";
        case sv::platform::FileKind::secret: return "Secret";
        case sv::platform::FileKind::shared_secret: return "SharedSecret";
        case sv::platform::FileKind::shared_settings: return "SharedSettings";
    }
    return "Unknown";
}

// A case's name: the umask, what was there before (a mode, or nothing) and the kind.
std::string rights_case_name(mode_t um, unsigned before, const char* there, sv::platform::FileKind kind) {
    char buf[64];
    if (before)
        std::snprintf(buf, sizeof buf, "Umask%03o%s%04o%s", static_cast<unsigned>(um), there, before, kind_name(kind));
    else
        std::snprintf(buf, sizeof buf, "Umask%03oNew%s", static_cast<unsigned>(um), kind_name(kind));
    return buf;
}

}  // namespace

TEST(JsonForm, WriteReplacesWholeAndKeepsMode) {
    Install in;
    write_json(in.cfg, json::parse(R"({"a":"가"})"));
    EXPECT_EQ(read_file(in.cfg), "{\r\n  \"a\": \"가\"\r\n}");
    const mode_t um = umask(022);
    umask(um);
    EXPECT_EQ(file_mode(in.cfg), 0644u & ~um);
    chmod(in.cfg.c_str(), 0640);  // set by hand: a replacement keeps it
    write_json(in.cfg, json::object());
    EXPECT_EQ(read_file(in.cfg), "{}");
    EXPECT_EQ(file_mode(in.cfg), 0640u);
    // A new file follows the umask; a secret loses what group and others had.
    const mode_t before = umask(027);
    write_json(in.dir / "new.json", json::object());
    umask(before);
    EXPECT_EQ(file_mode(in.dir / "new.json"), 0640u);
    write_json(in.cfg, json::object(), sv::platform::FileKind::secret);
    EXPECT_EQ(file_mode(in.cfg), 0600u);
    std::filesystem::remove(in.dir / "new.json");
    // No temporary file is left behind.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(in.dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

struct FileRightsCase {
    mode_t umask;
    sv::platform::FileKind kind;
    unsigned before;  // mode of the file replaced; 0: there is none
    unsigned after;
};
class FileRights : public testing::TestWithParam<FileRightsCase> {};

TEST_P(FileRights, TheFileKindDecidesWhoMayRead) {
    const FileRightsCase& c = GetParam();
    Install in;
    if (c.before) {
        write_file(in.cfg, "{}");
        chmod(in.cfg.c_str(), c.before);
    }
    {
        Umask um(c.umask);
        write_json(in.cfg, json{{"a", 1}}, c.kind);
    }
    EXPECT_EQ(read_json(in.cfg), json({{"a", 1}}));
    EXPECT_EQ(file_mode(in.cfg), c.after);
}

using sv::platform::FileKind;
INSTANTIATE_TEST_SUITE_P(JsonForm, FileRights, testing::Values(
    // A new ordinary file: 0644 less the umask.
    FileRightsCase{000, FileKind::ordinary, 0, 0644},
    FileRightsCase{022, FileKind::ordinary, 0, 0644},
    FileRightsCase{027, FileKind::ordinary, 0, 0640},
    FileRightsCase{077, FileKind::ordinary, 0, 0600},
    // A new secret is for its owner whatever the umask allows.
    FileRightsCase{000, FileKind::secret, 0, 0600},
    FileRightsCase{022, FileKind::secret, 0, 0600},
    FileRightsCase{0277, FileKind::secret, 0, 0600},
    // A shared secret is its owner's and group's, exactly, new or replaced.
    FileRightsCase{000, FileKind::shared_secret, 0, 0660},
    FileRightsCase{022, FileKind::shared_secret, 0, 0660},
    FileRightsCase{077, FileKind::shared_secret, 0, 0660},
    FileRightsCase{000, FileKind::shared_secret, 0666, 0660},
    FileRightsCase{022, FileKind::shared_secret, 0644, 0660},
    FileRightsCase{022, FileKind::shared_secret, 0600, 0660},
    // A replaced file keeps its rights, the umask notwithstanding ...
    FileRightsCase{000, FileKind::ordinary, 0640, 0640},
    FileRightsCase{077, FileKind::ordinary, 0664, 0664},
    // ... except what others had on a secret.
    FileRightsCase{000, FileKind::secret, 0664, 0600},
    FileRightsCase{022, FileKind::secret, 0640, 0600},
    FileRightsCase{000, FileKind::secret, 0400, 0400}),
    [](const testing::TestParamInfo<FileRightsCase>& info) {
        return rights_case_name(info.param.umask, info.param.before, "Replacing", info.param.kind);
    });

TEST(SharedSecrets, TakeTheGroupOfTheirFolderOrStayTheOwners) {
    using sv::platform::FileKind;
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the folder a group of its own";
    // The folder's group is given, whether or not the folder hands it on by itself.
    for (const mode_t folder_mode : {0755u, 02755u}) {
        SCOPED_TRACE(folder_mode);
        Install in;
        ASSERT_EQ(chown(in.dir.path().c_str(), static_cast<uid_t>(-1), kGroup), 0);
        ASSERT_EQ(chmod(in.dir.path().c_str(), folder_mode), 0);
        write_json(in.acfg, json::object(), FileKind::shared_secret);
        EXPECT_EQ(file_group(in.acfg), kGroup);
        EXPECT_EQ(file_mode(in.acfg), 0660u);
        ASSERT_TRUE(sv::platform::create_folder(in.dir / "secrets", FileKind::shared_secret));
        EXPECT_EQ(file_group(in.dir / "secrets"), kGroup);
        EXPECT_EQ(file_mode(in.dir / "secrets"), 02770u);
    }
    // A user outside the folder's group cannot give it: the group the file would
    // get instead is not the installation's, so only its owner may read it.
    Install in;
    ASSERT_EQ(chown(in.dir.path().c_str(), static_cast<uid_t>(-1), kGroup), 0);
    ASSERT_EQ(chmod(in.dir.path().c_str(), 0777), 0);
    const int status = sv::test::as_nobody([&] {
        write_json(in.acfg, json::object(), FileKind::shared_secret);
        sv::platform::create_folder(in.dir / "data", FileKind::shared_secret);
        return (file_mode(in.acfg) == 0600u ? 0 : 10) + (file_mode(in.dir / "data") == 0700u ? 0 : 20);
    });
    EXPECT_EQ(status, 0);
}

struct FolderRightsCase {
    mode_t umask;
    FileKind kind;
    unsigned before;  // mode of a folder there already, ours; 0: none
    unsigned after;
    bool made;
};
class FolderRights : public testing::TestWithParam<FolderRightsCase> {};

TEST_P(FolderRights, TheKindDecidesWhoMayEnterWhateverTheUmask) {
    const FolderRightsCase& c = GetParam();
    Install in;
    const std::string folder = in.dir / "server_data";
    if (c.before) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.before), 0);
    }
    bool made = false;
    {
        Umask um(c.umask);
        made = sv::platform::create_folder(folder, c.kind);
    }
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(file_mode(folder), c.after);
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderRights, testing::Values(
    FolderRightsCase{000, FileKind::ordinary, 0, 0777, true},
    FolderRightsCase{022, FileKind::ordinary, 0, 0755, true},
    FolderRightsCase{000, FileKind::secret, 0, 0700, true},
    FolderRightsCase{022, FileKind::secret, 0, 0700, true},
    // Files made in it (by the local store) keep its group: set-group-ID.
    FolderRightsCase{000, FileKind::shared_secret, 0, 02770, true},
    FolderRightsCase{022, FileKind::shared_secret, 0, 02770, true},
    FolderRightsCase{077, FileKind::shared_secret, 0, 02770, true},
    // One made by an earlier version under a lax umask is closed.
    FolderRightsCase{000, FileKind::shared_secret, 0777, 02770, false},
    FolderRightsCase{022, FileKind::shared_secret, 0700, 02770, false},
    FolderRightsCase{000, FileKind::secret, 0777, 0700, false},
    FolderRightsCase{000, FileKind::ordinary, 0777, 0777, false}),
    [](const testing::TestParamInfo<FolderRightsCase>& info) {
        return rights_case_name(info.param.umask, info.param.before, "Existing", info.param.kind);
    });

TEST(Folders, AnotherAccountsFolderIsLeftAsItIs) {
    // (A file of a folder's name: files_test.cpp.)
    Install in;
    // The service account's store folder, seen by a member of its group.
    const std::string theirs = in.dir / "server_data";
    ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
    chmod(in.dir.path().c_str(), 0755);
    const int status = sv::test::as_nobody([&] {
        return sv::platform::create_folder(theirs, sv::platform::FileKind::shared_secret) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(file_mode(theirs), 0777u);
}

// A server set-up as a whole, with the fake store, under the umasks a clinic's
// PC may have: what holds the transfer key, the store and the server key is for
// the installation's group (the installation folder's) and nobody else.
struct SetUpRightsCase {
    const char* name;
    mode_t umask;
    bool other_group;  // the installation folder's group is not this user's own (root only)
};
class SetUpRights : public testing::TestWithParam<SetUpRightsCase> {};

TEST_P(SetUpRights, ASetUpGivesItsFilesToTheGroupWhateverTheUmask) {
    const SetUpRightsCase& c = GetParam();
    if (c.other_group && geteuid() != 0) GTEST_SKIP() << "needs root, to give the folder a group of its own";
    Install in;
    TempDir scratch;
    if (c.other_group) {
        ASSERT_EQ(chown(in.dir.path().c_str(), static_cast<uid_t>(-1), kGroup), 0);
    }
    const gid_t group = file_group(in.dir.path());
    // The store's variables are this process's: put back afterwards.
    sv::test::EnvVar env[] = {{"SV_CLINIC_CODE", std::nullopt}, {"SV_CENTRAL_URL", std::nullopt},
                             {"SV_TRUST_PROXY", std::nullopt}, {"DENTWEB_DATA_DIR", std::nullopt},
                             {"SV_DATA_DIR", std::nullopt},    {"DENTWEB_HIDE_MOCK", std::nullopt},
                             {"SV_FAKE_LOG", scratch / "calls.jsonl"}, {"SV_FAKE_FAIL", std::nullopt}};
    (void)env;
    const auto fake = load_component(SV_FAKE_COMPONENT);
    unsigned store_folder_at_first_use = 0;
    json result;
    {
        Umask um(c.umask);
        result = sv::core::result_object(sv::core::setup::detail::setup_server(
            "abc1", "치과", "admin", "password", 8100, false, "https://c.example", in.dir.path(),
            [&]() -> Component& {
                store_folder_at_first_use = file_mode(in.dir / "server_data");
                return *fake;
            }));
    }
    ASSERT_EQ(result.at("ok"), true) << result.dump();
    // The store found its folder made, closed, before it could make it itself.
    EXPECT_EQ(store_folder_at_first_use, 02770u);
    const struct {
        std::string path;
        unsigned mode;
    } want[] = {
        {in.acfg, 0660},
        {in.dir / "server_data", 02770},
        {in.dir / "secrets", 02770},
        {in.dir / "secrets/server_private.pem", 0600},  // the service account's alone once it has run
    };
    for (const auto& w : want) {
        EXPECT_EQ(file_mode(w.path), w.mode) << w.path;
        EXPECT_EQ(file_group(w.path), group) << w.path;
    }
}

INSTANTIATE_TEST_SUITE_P(InstallationRights, SetUpRights,
                         testing::Values(SetUpRightsCase{"Umask000", 000, false}, SetUpRightsCase{"Umask022", 022, false},
                                         SetUpRightsCase{"Umask000OtherGroup", 000, true}),
                         [](const testing::TestParamInfo<SetUpRightsCase>& info) { return std::string(info.param.name); });

TEST(JsonForm, UnwritableFolderIsAWriteErrorInKoreanAndLeavesTheOldFile) {
    Install in;
    write_file(in.acfg, "{\"keep\": 1}");
    chmod(in.dir.path().c_str(), 0755);  // readable by everyone, writable by its owner only
    const int status = sv::test::as_nobody([&] {
        try {
            rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
            return 1;
        } catch (const WriteError& e) {
            return std::string(e.what()).find("권한이 없습니다") != std::string::npos ? 0 : 2;
        } catch (...) {
            return 3;
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(in.acfg), "{\"keep\": 1}");
}

TEST(Rewrite, AFileThisUserMayNotReadIsRefusedAndLeftAsItIs) {
    // Another account's settings file (owner-only) in a folder this user may
    // write to: replacing it would take the agent's login from it.
    Install in;
    const std::string old = "{\"db_password\": \"secret\"}";
    write_file(in.acfg, old);
    chmod(in.acfg.c_str(), 0600);
    chmod(in.dir.path().c_str(), 0777);
    const int status = sv::test::as_nobody([&] {
        try {
            rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
            return 1;
        } catch (const ConfigError&) {
            return 0;
        }
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(in.acfg), old);
    EXPECT_EQ(file_mode(in.acfg), 0600u);
    EXPECT_EQ(aside_files(in), std::vector<std::string>{});
}

TEST(JsonForm, ALinkOfATemporarysNameAndAgeIsNotSwept) {
    // Only plain files go (files_test.cpp has the rest of the sweep): a link of
    // that name and age is not a writer's.
    Install in;
    const std::string link = in.dir / ".sv-tmp-link1";
    ASSERT_EQ(symlink(in.cfg.c_str(), link.c_str()), 0);
    struct timeval old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    lutimes(link.c_str(), old);
    write_json(in.cfg, json::object());
    struct stat st {};
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
}

TEST(FileErrors, AUsedUpQuotaIsNamed) {
    // Linux's code for a used-up disk quota, which std::errc has no name for.
    EXPECT_EQ(reason(std::error_code(EDQUOT, std::system_category())), "디스크 사용 한도를 넘었습니다");
    EXPECT_EQ(reason(std::error_code(EDQUOT, std::generic_category())), "디스크 사용 한도를 넘었습니다");
}
