// The Linux backend's file rights and replacement: modes by file kind and
// umask, rights kept across a replacement, files of other accounts, and the
// temporaries a killed writer leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>

#include "as_nobody.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "state.hpp"
#include "tempdir.hpp"

using namespace sv_app;
using sv_test::read_file;
using sv_test::TempDir;
using sv_test::write_file;

namespace {

struct Install {
    TempDir dir;
    std::string cfg = dir / "sv_config.json";
    std::string acfg = dir / "에이전트설정.json";
};

unsigned file_mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Old agent settings kept aside by a rewrite.
std::vector<std::string> aside_files(const Install& in) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(in.dir.path()))
        if (sv_test::utf8_of(e.path().filename()).rfind("에이전트설정.json.broken-", 0) == 0)
            out.push_back(sv_test::utf8_of(e.path()));
    return out;
}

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
    write_json(in.cfg, json::object(), sv_platform::FileKind::secret);
    EXPECT_EQ(file_mode(in.cfg), 0600u);
    std::filesystem::remove(in.dir / "new.json");
    // No temporary file is left behind.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(in.dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(JsonForm, TheFileKindDecidesWhoMayRead) {
    using sv_platform::FileKind;
    struct Case {
        mode_t umask;
        FileKind kind;
        unsigned before;  // mode of the file replaced; 0: there is none
        unsigned after;
    };
    const Case cases[] = {
        // A new ordinary file: 0644 less the umask.
        {000, FileKind::ordinary, 0, 0644},
        {022, FileKind::ordinary, 0, 0644},
        {027, FileKind::ordinary, 0, 0640},
        {077, FileKind::ordinary, 0, 0600},
        // A new secret is for its owner whatever the umask allows.
        {000, FileKind::secret, 0, 0600},
        {022, FileKind::secret, 0, 0600},
        {0277, FileKind::secret, 0, 0600},
        // A replaced file keeps its rights, the umask notwithstanding ...
        {000, FileKind::ordinary, 0640, 0640},
        {077, FileKind::ordinary, 0664, 0664},
        // ... except what others had on a secret.
        {000, FileKind::secret, 0664, 0600},
        {022, FileKind::secret, 0640, 0600},
        {000, FileKind::secret, 0400, 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << ", before " << c.before
                                        << (c.kind == FileKind::secret ? ", secret" : ", ordinary"));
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
}

TEST(JsonForm, UnwritableFolderIsAWriteErrorInKoreanAndLeavesTheOldFile) {
    Install in;
    write_file(in.acfg, "{\"keep\": 1}");
    chmod(in.dir.path().c_str(), 0755);  // readable by everyone, writable by its owner only
    const int status = sv_test::as_nobody([&] {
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

TEST(Rewrite, AFileThisUserMayNotReadIsMovedAsideWhole) {
    // Another account's settings file (owner-only) in a folder this user may write to.
    Install in;
    const std::string old = "{\"db_password\": \"secret\"}";
    write_file(in.acfg, old);
    chmod(in.acfg.c_str(), 0600);
    chmod(in.dir.path().c_str(), 0777);
    const int status = sv_test::as_nobody([&] {
        try {
            rewrite_agent_settings(in.acfg, {{"clinic_code", "A"}});
            return 0;
        } catch (...) {
            return 1;
        }
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(in.acfg), "{\r\n  \"clinic_code\": \"A\"\r\n}");
    const auto aside = aside_files(in);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), old);
    EXPECT_EQ(file_mode(aside[0]), 0600u);
}

TEST(JsonForm, StaleTemporariesOfKilledWritersAreSwept) {
    Install in;
    const std::string stale = in.dir / ".sv-tmp-stale1", fresh = in.dir / ".sv-tmp-fresh1";
    write_file(stale, "{\"half\": ");
    write_file(fresh, "{\"half\": ");
    struct timeval old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    utimes(stale.c_str(), old);
    write_json(in.cfg, json::object());
    EXPECT_FALSE(sv_test::exists(stale));
    EXPECT_TRUE(sv_test::exists(fresh));  // may belong to a writer still at work
}

TEST(FileErrors, AUsedUpQuotaIsNamed) {
    // Linux's code for a used-up disk quota, which std::errc has no name for.
    EXPECT_EQ(reason(std::error_code(EDQUOT, std::system_category())), "디스크 사용 한도를 넘었습니다");
    EXPECT_EQ(reason(std::error_code(EDQUOT, std::generic_category())), "디스크 사용 한도를 넘었습니다");
}
