// The file tests' questions answered by Windows: DACLs, file times through
// the W calls, and the system's own lookup of a name.
#include "../files_system.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "acl_check.hpp"

namespace sv::test::files {

const char* const RIGHTS_NOT_KEPT =
    "files here keep no DACL of their own (Wine without extended attributes): rights cannot be read back; "
    "WinFiles.TheSecretDaclAskedFor* checks the DACL asked for";

bool rights_kept(const std::string& dir) { return descriptors_kept(dir); }

std::string rights_of(const std::string& path) {
    // The explicit allowed ACEs as "SID:mask", and whether the DACL is closed
    // to what the folder passes on.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(wide_of(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return "unreadable";
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    std::string out = (control & SE_DACL_PROTECTED) ? "protected" : "inheriting";
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (a->Header.AceFlags & INHERITED_ACE)) continue;
        out += " " + sid_text(&a->SidStart) + ":" + std::to_string(a->Mask);
    }
    ::LocalFree(sd);
    return out;
}

void open_to_others(const std::string& path) {
    // A protected DACL of the user and the Users group (reading).
    PSID users = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-545", &users));
    PSID me = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(wide_of(current_user_sid()).c_str(), &me));
    EXPLICIT_ACCESS_W ea[2] = {};
    ea[0].grfAccessPermissions = FILE_ALL_ACCESS;
    ea[0].grfAccessMode = SET_ACCESS;
    ea[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[0].Trustee.ptstrName = static_cast<LPWSTR>(me);
    ea[1].grfAccessPermissions = FILE_GENERIC_READ;
    ea[1].grfAccessMode = SET_ACCESS;
    ea[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[1].Trustee.ptstrName = static_cast<LPWSTR>(users);
    PACL acl = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(2, ea, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    std::wstring w = wide_of(path);
    ASSERT_EQ(::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(acl);
    ::LocalFree(users);
    ::LocalFree(me);
}

std::string kind_problem(const std::string& path, sv::platform::FileKind kind, bool) {
    return secret_dacl_problem(path, kind == sv::platform::FileKind::shared_settings);
}

std::string made_inside_problem(const std::string& path, sv::platform::FileKind) { return secret_dacl_problem(path); }

void set_written_minutes_ago(const std::string& path, long long minutes) {
    // A folder opens only with backup semantics.
    HANDLE h = ::CreateFileW(wide_of(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    FILETIME when;
    ::GetSystemTimeAsFileTime(&when);
    ULARGE_INTEGER t{{when.dwLowDateTime, when.dwHighDateTime}};
    t.QuadPart -= static_cast<unsigned long long>(minutes * 60 * 10'000'000);
    when.dwLowDateTime = t.LowPart, when.dwHighDateTime = t.HighPart;
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &when));
    ::CloseHandle(h);
}

bool system_finds(const std::string& dir, const std::string& name) {
    return ::GetFileAttributesW((wide_of(dir) + L"\\" + wide_of(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// No child process to put a read in: one that hangs meets CTest's time-out.
int guarded(double, const std::function<int()>& body) {
    try {
        return body();
    } catch (...) {
        return 4;
    }
}

}  // namespace sv::test::files
