// Reads a file's or folder's DACL back and says what is wrong with it for a
// secret: it must be closed to what its folder passes on and let in SYSTEM and
// the Administrators group and nobody else (no Everyone, no Users, no
// Authenticated Users, not even the user who made it); settings every user
// reads let Users read as well.
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace sv::test {

inline std::wstring wide_of(const std::string& utf8) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

inline std::string sid_text(PSID sid) {
    LPWSTR s = nullptr;
    if (!::ConvertSidToStringSidW(sid, &s)) return "?";
    std::string out;
    for (const wchar_t* p = s; *p; ++p) out += static_cast<char>(*p);  // SIDs are ASCII
    ::LocalFree(s);
    return out;
}

// The string form of the user this process runs as.
inline std::string current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    std::string out;
    if (::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
        out = sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    ::CloseHandle(token);
    return out;
}

// "" when `path` has exactly a secret's DACL (with `users_read`, that of
// settings every user reads); else what is wrong with it.
inline std::string secret_dacl_problem(const std::string& path, bool users_read = false) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(wide_of(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return "cannot read the rights of " + path + ": error " + std::to_string(rc);
    std::string problem;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    if (!(control & SE_DACL_PROTECTED)) problem += "inherits from its folder; ";
    if (!dacl) problem += "no DACL (everyone may do anything); ";
    // S-1-5-18 SYSTEM, S-1-5-32-544 Administrators: everything; S-1-5-32-545
    // Users: reading (and running) only, when they are let in at all.
    bool system_in = false, admins_in = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // a deny takes nothing away from a secret
        const auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        const std::string who = sid_text(const_cast<DWORD*>(&allow->SidStart));
        const bool all = (allow->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
        if (who == "S-1-5-18") system_in = system_in || all;
        else if (who == "S-1-5-32-544") admins_in = admins_in || all;
        else if (who == "S-1-5-32-545" && users_read && (allow->Mask & ~(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE)) == 0) continue;
        else problem += "lets in " + who + "; ";
    }
    if (!system_in) problem += "does not let SYSTEM do everything; ";
    if (!admins_in) problem += "does not let Administrators do everything; ";
    ::LocalFree(sd);
    return problem;
}

// Whether files in folder `dir` keep the DACL they are given. NTFS does; Wine
// built without extended-attribute support makes one up from the Unix mode
// (its owner, SYSTEM, Everyone reading) whatever was set, and no test of
// rights can be shown there.
inline bool descriptors_kept(const std::string& dir) {
    const std::wstring probe = wide_of(dir) + L"\\.sv-dacl-probe";
    PSID system = nullptr;  // the user alone, in fact: a DACL Wine would never make up
    if (!::ConvertStringSidToSidW(wide_of(current_user_sid()).c_str(), &system)) return false;
    EXPLICIT_ACCESS_W ea{};
    ea.grfAccessPermissions = FILE_ALL_ACCESS;
    ea.grfAccessMode = SET_ACCESS;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.ptstrName = static_cast<LPWSTR>(system);
    PACL acl = nullptr;
    bool kept = false;
    if (::SetEntriesInAclW(1, &ea, nullptr, &acl) == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR sd;
        ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        ::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
        ::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
        HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            PACL back = nullptr;
            PSECURITY_DESCRIPTOR got = nullptr;
            if (::GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        &back, nullptr, &got) == ERROR_SUCCESS) {
                kept = back && back->AceCount == 1;
                ::LocalFree(got);
            }
            ::DeleteFileW(probe.c_str());
        }
        ::LocalFree(acl);
    }
    ::LocalFree(system);
    return kept;
}

}  // namespace sv::test
