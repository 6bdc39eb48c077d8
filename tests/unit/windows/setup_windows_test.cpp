// Where the set-up tests find the desktop on Windows: the Desktop known
// folder (the user's, whatever HOME says).
#include <string>

// First: the loopback server's header brings Winsock, which must come before windows.h.
#include "../setup_fixture.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>


namespace setup_fixture {

std::string desktop_prefix(const std::string&) {
    PWSTR p = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, nullptr, &p))) dir = p;
    ::CoTaskMemFree(p);
    return sv_test::utf8_of(std::filesystem::path(dir)) + "\\";
}

}  // namespace setup_fixture
