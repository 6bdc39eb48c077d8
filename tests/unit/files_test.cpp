// The files facility as every backend has it: Korean names, replacement that
// is whole and leaves nothing beside, the temporaries of killed writers, why a
// replacement failed, rights kept across a replacement and given to secrets
// and their folders, and the bounded read. How rights are read back and what
// the system itself calls a file are each system's (files_system.hpp); what
// only one system has is in its own file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "errors.hpp"
#include "files.hpp"
#include "files_system.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using sv::platform::FileKind;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::write_file;
using namespace sv::test::files;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sv::test::fs_path(dir)))
        names.push_back(sv::test::utf8_of(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// ------------------------------------------------------------------ replacement

TEST(Files, KoreanNamesAreWrittenAndReadAsThemselves) {
    TempDir dir;
    const std::string folder = dir / "설치 폴더";
    EXPECT_TRUE(sv::platform::create_folder(folder, FileKind::ordinary));
    EXPECT_FALSE(sv::platform::create_folder(folder, FileKind::ordinary));  // kept, not made
    const std::string file = folder + static_cast<char>(fs::path::preferred_separator) + "에이전트설정.json";
    sv::platform::write_file_atomic(file, "{\"병원\": \"행복치과\"}\r\n");
    EXPECT_TRUE(system_finds(folder, "에이전트설정.json"));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"에이전트설정.json"});
    std::error_code ec;
    EXPECT_EQ(sv::platform::read_file_bounded(file, 1024, ec), "{\"병원\": \"행복치과\"}\r\n");
    EXPECT_FALSE(ec);
    // Forward slashes, as the core may join them, name the same file.
    EXPECT_EQ(sv::platform::read_file_bounded(dir.path() + "/설치 폴더/에이전트설정.json", 1024, ec),
              "{\"병원\": \"행복치과\"}\r\n");
}

TEST(Files, ReplacementIsWholeAndLeavesNothingBeside) {
    TempDir dir;
    const std::string file = dir / "설정.json";
    for (const std::string& content :
         {std::string("first"), std::string(3 << 20, 'x'), std::string(), std::string("끝")}) {
        sv::platform::write_file_atomic(file, content);
        EXPECT_EQ(read_file(file), content);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"설정.json"});
    }
}

TEST(Files, StaleTemporariesOfKilledWritersAreSwept) {
    TempDir dir;
    const std::string file = dir / "sv_config.json";
    // A stale temporary of a writer that died long ago goes; a fresh one (a
    // writer now) does not, nor one dated ahead (the clock was put back while
    // its writer worked), nor a folder of that name and age: not a writer's.
    const std::string stale = dir / ".sv-tmp-dead", fresh = dir / ".sv-tmp-alive", ahead = dir / ".sv-tmp-ahead",
                      folder = dir / ".sv-tmp-folder";
    write_file(stale, "{\"half\": ");
    write_file(fresh, "{\"half\": ");
    write_file(ahead, "{\"half\": ");
    ASSERT_TRUE(fs::create_directory(sv::test::fs_path(folder)));
    set_written_minutes_ago(stale, 60);
    set_written_minutes_ago(ahead, -10);
    set_written_minutes_ago(folder, 60);
    sv::platform::write_file_atomic(file, "{}");
    EXPECT_FALSE(sv::test::exists(stale));
    EXPECT_TRUE(sv::test::exists(fresh));
    EXPECT_TRUE(sv::test::exists(ahead));
    EXPECT_TRUE(sv::test::exists(folder));
    EXPECT_EQ(read_file(file), "{}");
}

TEST(Files, ReplacementFailuresSayWhy) {
    TempDir dir;
    const std::string folder = dir / "폴더";
    ASSERT_TRUE(fs::create_directory(sv::test::fs_path(folder)));
    struct Case {
        std::string path;
        std::errc code;
    };
    const Case cases[] = {
        {folder, std::errc::is_a_directory},
        {dir / "없는 폴더/a.json", std::errc::no_such_file_or_directory},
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

TEST(Files, AReplacedFileKeepsItsRights) {
    TempDir dir;
    if (!rights_kept(dir.path())) GTEST_SKIP() << RIGHTS_NOT_KEPT;
    const std::string file = dir / "sv_config.json";
    write_file(file, "old");
    open_to_others(file);
    const std::string before = rights_of(file);
    sv::platform::write_file_atomic(dir / "new.json", "new");
    ASSERT_NE(before, rights_of(dir / "new.json")) << "the rights given by hand are a new file's";
    sv::platform::write_file_atomic(file, "new");
    EXPECT_EQ(rights_of(file), before);
    EXPECT_EQ(read_file(file), "new");
}

std::string kind_name(const testing::TestParamInfo<FileKind>& info) {
    switch (info.param) {
        case FileKind::ordinary: return "Ordinary";
        case FileKind::secret: return "Secret";
        case FileKind::shared_secret: return "SharedSecret";
        case FileKind::shared_settings: return "SharedSettings";
    }
    return "Unknown";
}

class SecretKind : public testing::TestWithParam<FileKind> {};

TEST_P(SecretKind, AFileGetsExactlyTheRightsOfItsKindWhateverItHadBefore) {
    const FileKind kind = GetParam();
    TempDir dir;
    if (!rights_kept(dir.path())) GTEST_SKIP() << RIGHTS_NOT_KEPT;
    const std::string fresh = dir / "server_private.pem", opened = dir / "에이전트설정.json";
    sv::platform::write_file_atomic(fresh, "key", kind);
    EXPECT_EQ(kind_problem(fresh, kind), "");
    // One that others could read (or change) gets exactly the rights of its kind.
    write_file(opened, "old");
    open_to_others(opened);
    ASSERT_NE(kind_problem(opened, kind), "");
    sv::platform::write_file_atomic(opened, "new", kind);
    EXPECT_EQ(kind_problem(opened, kind), "");
    EXPECT_EQ(read_file(opened), "new");
}

INSTANTIATE_TEST_SUITE_P(Files, SecretKind,
                         testing::Values(FileKind::secret, FileKind::shared_secret, FileKind::shared_settings),
                         kind_name);

// Shared settings are files only: no folder of them is made.
class SecretFolderKind : public testing::TestWithParam<FileKind> {};

TEST_P(SecretFolderKind, AFolderIsMadeOrClosedForItsKindAndPassesItsRightsOn) {
    const FileKind kind = GetParam();
    TempDir dir;
    if (!rights_kept(dir.path())) GTEST_SKIP() << RIGHTS_NOT_KEPT;
    const std::string made = dir / "secrets", old = dir / "server_data";
    EXPECT_TRUE(sv::platform::create_folder(made, kind));
    EXPECT_EQ(kind_problem(made, kind, true), "");
    // What is made inside later (by the store, with no rights of its own) has what the folder passes on.
    write_file(made + "/store.db", "data");
    EXPECT_EQ(made_inside_problem(made + "/store.db", kind), "");

    // A folder of this user already there, open to others, is closed.
    ASSERT_TRUE(fs::create_directory(sv::test::fs_path(old)));
    open_to_others(old);
    ASSERT_NE(kind_problem(old, kind, true), "");
    EXPECT_FALSE(sv::platform::create_folder(old, kind));
    EXPECT_EQ(kind_problem(old, kind, true), "");
    write_file(old + "/store.db", "data");
    EXPECT_EQ(made_inside_problem(old + "/store.db", kind), "");
}

INSTANTIATE_TEST_SUITE_P(Files, SecretFolderKind, testing::Values(FileKind::secret, FileKind::shared_secret),
                         kind_name);

TEST(Files, SomethingElseOfAFoldersNameIsAnErrorAndLeftAsItIs) {
    TempDir dir;
    write_file(dir / "secrets", "a file");
    for (const auto kind : {FileKind::ordinary, FileKind::secret, FileKind::shared_secret}) {
        SCOPED_TRACE(static_cast<int>(kind));
        try {
            sv::platform::create_folder(dir / "secrets", kind);
            ADD_FAILURE() << "taken for a folder";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists);
            EXPECT_EQ(sv::core::reason(e.code()), "같은 이름의 파일이 있습니다");
        }
    }
    EXPECT_EQ(read_file(dir / "secrets"), "a file");
    EXPECT_THROW(sv::platform::create_folder(dir / "없는/하위", FileKind::ordinary), std::system_error);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"secrets"});
}

// ------------------------------------------------------------------ bounded reading

const std::error_condition NOT_REGULAR =
    std::error_code(sv::platform::FileError::not_regular).default_error_condition();

// A file of `size` bytes 'a' named `name` in `dir`: its path.
std::string file_of(const TempDir& dir, const char* name, std::size_t size) {
    write_file(dir / name, std::string(size, 'a'));
    return dir / name;
}

const BoundedCase BOUNDED_CASES[] = {
    {"AFolder",
     [](const TempDir& dir) {
         fs::create_directory(sv::test::fs_path(dir / "폴더"));
         return dir / "폴더";
     },
     1024, std::nullopt, NOT_REGULAR},
    {"AMissingFile", [](const TempDir& dir) { return dir / "없는.json"; }, 1024, std::nullopt,
     std::errc::no_such_file_or_directory},
    {"AFileAsAFolder", [](const TempDir& dir) { return file_of(dir, "큰.json", 1000) + "/x.json"; }, 1024, std::nullopt,
     std::errc::not_a_directory},
    {"OneByteOverTheLimit", [](const TempDir& dir) { return file_of(dir, "큰.json", 1000); }, 999, std::nullopt,
     std::errc::file_too_large},
    {"JustOverAPage", [](const TempDir& dir) { return file_of(dir, "큰.json", 4097); }, 4096, std::nullopt,
     std::errc::file_too_large},
    {"ExactlyTheLimit", [](const TempDir& dir) { return file_of(dir, "딱.json", 100); }, 100,
     std::string(100, 'a'), {}},
    {"JustOverAPageWithinTheLimit", [](const TempDir& dir) { return file_of(dir, "큰.json", 4097); }, 4097,
     std::string(4097, 'a'), {}},
    {"AnEmptyFile", [](const TempDir& dir) { return file_of(dir, "빈.json", 0); }, 0, std::string(), {}},
};

}  // namespace

namespace sv::test::files {

TEST_P(BoundedRead, SaysWhyItReadNothingAndNeverWaits) {
    const BoundedCase& c = GetParam();
    TempDir dir;
    const std::string path = c.make(dir);
    const int status = guarded(10, [&] {
        std::error_code ec;
        const auto got = sv::platform::read_file_bounded(path, c.max, ec);
        if (c.contains) return got && got->find(c.contains) != std::string::npos && !ec ? 0 : 10;
        if (c.why ? !(ec == c.why) : static_cast<bool>(ec)) return 11;
        return got == c.content ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << path << (status == TIMED_OUT ? ": the read hung" : "");
}

INSTANTIATE_TEST_SUITE_P(Files, BoundedRead, testing::ValuesIn(BOUNDED_CASES), bounded_case_name);

}  // namespace sv::test::files
