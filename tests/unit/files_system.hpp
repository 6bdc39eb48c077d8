// What the file tests need from the system under test that the seam does not
// say: how rights are read back and handed out by hand, how a file is dated,
// and how the system itself names a file. Each system's file
// (linux/files_system.cpp, windows/files_system.cpp) answers them; the tests
// that only one system has are in its own file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "files.hpp"
#include "tempdir.hpp"

namespace sv::test::files {

// Whether what is made in `dir` keeps the rights it is given, so that they can
// be read back. Always so on Linux; Wine without extended attributes makes a
// DACL up from the Unix mode, whatever was set.
bool rights_kept(const std::string& dir);

// Why the rights are not reported: for a skipped test.
extern const char* const RIGHTS_NOT_KEPT;

// The rights of `path` as text: equal texts, equal rights.
std::string rights_of(const std::string& path);

// Gives the file or folder `path` rights that let other users in and that
// nothing of the program gives: what a user may have set by hand.
void open_to_others(const std::string& path);

// "" when the file (or, with `folder`, the folder) `path` has exactly the
// rights the program gives one of `kind`, a secret of some kind; else what is
// wrong with them.
std::string kind_problem(const std::string& path, sv::platform::FileKind kind, bool folder = false);

// "" when the file `path`, made in a folder of `kind` without rights of its
// own (as the store makes its files), has what that folder passes on: on
// Windows its closed DACL, on Linux the folder's group.
std::string made_inside_problem(const std::string& path, sv::platform::FileKind kind);

// Dates the file `path` as last written `minutes` ago (negative: ahead).
void set_written_minutes_ago(const std::string& path, long long minutes);

// Whether the system, asked by its own calls, finds `name` in the folder `dir`:
// not a name mangled to "???" or to the UTF-8 bytes read in another code page.
bool system_finds(const std::string& dir, const std::string& name);

}  // namespace sv::test::files

namespace sv::test::files {

// Runs `body` so that a read that hangs fails instead of hanging the test: on
// Linux in a child process killed after `seconds` (TIMED_OUT), whose memory is
// bounded too; on Windows as it is. `body`'s result, 4 when it threw.
inline constexpr int TIMED_OUT = -2;
int guarded(double seconds, const std::function<int()>& body);

// A bounded read of a path the case makes in a folder of its own, and what it
// must give: the content, or (with `contains`) text the content holds, or
// nothing and the reason.
struct BoundedCase {
    const char* name;
    std::function<std::string(const TempDir& dir)> make;  // the path to read
    std::size_t max;
    std::optional<std::string> content;
    std::error_condition why;  // none when the read succeeds
    const char* contains = nullptr;
};
class BoundedRead : public testing::TestWithParam<BoundedCase> {};
inline std::string bounded_case_name(const testing::TestParamInfo<BoundedCase>& info) { return info.param.name; }

}  // namespace sv::test::files
