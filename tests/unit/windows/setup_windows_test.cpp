// Where the set-up tests find the desktop on Windows: the Desktop known
// folder (the user's, whatever HOME says).
#include <string>

// First: the loopback server's header brings Winsock, which must come before windows.h.
#include "../setup_fixture.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "errors.hpp"


namespace setup_fixture {

std::string desktop_prefix(const std::string&) {
    PWSTR p = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, nullptr, &p))) dir = p;
    ::CoTaskMemFree(p);
    return sv::test::utf8_of(std::filesystem::path(dir)) + "\\";
}

}  // namespace setup_fixture

namespace {

using setup_fixture::KEY_FILE;
using sv::test::TempDir;

// A key file someone made before the first set-up (any user could, where the
// installation folder let users add files) would be a key they know: the
// set-up names it and stops, and leaves it as it is. One the set-up wrote
// itself is kept. (Wine keeps rights as a Unix mode: a file made as usual lets
// everyone read it, as such a file would on Windows.)
TEST(SetupServerKey, AKeyFileTheAdministratorsDidNotMakeIsRefusedByName) {
    TempDir base;
    ASSERT_TRUE(sv::core::setup::detail::ensure_server_key(base.path()));
    const std::string key = base / KEY_FILE;
    const std::string ours = sv::test::read_file(key);
    EXPECT_FALSE(sv::core::setup::detail::ensure_server_key(base.path())) << "the set-up's own key is kept";
    EXPECT_EQ(sv::test::read_file(key), ours);

    const std::string planted = "-----BEGIN PRIVATE KEY-----\r\nplanted\r\n-----END PRIVATE KEY-----\r\n";
    std::filesystem::remove(sv::test::fs_path(key));
    sv::test::write_file(key, planted);
    try {
        sv::core::setup::detail::ensure_server_key(base.path());
        ADD_FAILURE() << "the planted key was taken";
    } catch (const sv::core::ConfigError& e) {
        const std::string said = e.what();
        EXPECT_EQ(said.rfind(key + " 은(는) 관리자 말고도 읽거나 바꿀 수 있는 파일이어서 암호화 열쇠로 쓰지 않았습니다", 0), 0u)
            << said;
    }
    EXPECT_EQ(sv::test::read_file(key), planted);
}

}  // namespace
