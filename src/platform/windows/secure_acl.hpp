// The rights of what only the PC's administrators and its service may change:
// a DACL closed to what the folder passes on, that lets in SYSTEM and the
// Administrators group (and, for settings, Users to read).
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include <windows.h>
#include <aclapi.h>

#include "utf16.hpp"

namespace sv::platform::win {

// The user this process runs as, and the owner its new objects get (the
// Administrators group for an elevated administrator, else the user).
class TokenSids {
public:
    TokenSids() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        user_ = query(token, TokenUser);
        owner_ = query(token, TokenOwner);
        ::CloseHandle(token);
    }
    explicit operator bool() const { return !user_.empty(); }
    PSID user() const { return user_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid; }
    PSID owner() const {
        return owner_.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(owner_.data())->Owner;
    }

private:
    static std::vector<unsigned char> query(HANDLE token, TOKEN_INFORMATION_CLASS what) {
        DWORD size = 0;
        ::GetTokenInformation(token, what, nullptr, 0, &size);
        if (size == 0) return {};
        std::vector<unsigned char> buf(size);
        if (!::GetTokenInformation(token, what, buf.data(), size, &size)) return {};
        return buf;
    }
    // Kept as the raw blocks the system filled in: the SIDs point into them.
    std::vector<unsigned char> user_, owner_;
};

// The rights of what the installation's administrators keep: SYSTEM (the
// service task's account) and the Administrators group, and nobody else; for
// settings every user's desktop app reads, Users may read them as well. Closed
// to what the folder passes on. The set-ups that write these run with
// administrator rights, so the user who ran one gets no rights of their own.
class AdministratorsAcl {
public:
    enum class Users { none, read };

    // `inheritable`: for a folder, passed on to everything made in it.
    AdministratorsAcl(bool inheritable, Users users) {
        DWORD size = SECURITY_MAX_SID_SIZE;
        if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &size)) {
            error_ = last_error();
            return;
        }
        size = SECURITY_MAX_SID_SIZE;
        if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &size)) {
            error_ = last_error();
            return;
        }
        size = SECURITY_MAX_SID_SIZE;
        if (!::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users_, &size)) {
            error_ = last_error();
            return;
        }
        EXPLICIT_ACCESS_W ea[3] = {};
        PSID sids[3] = {system_, admins_, users_};
        const DWORD count = users == Users::read ? 3 : 2;
        for (DWORD i = 0; i < count; ++i) {
            // Users: read and run (0x1200a9), nothing that changes it.
            ea[i].grfAccessPermissions = i == 2 ? FILE_GENERIC_READ | FILE_GENERIC_EXECUTE : FILE_ALL_ACCESS;
            ea[i].grfAccessMode = SET_ACCESS;
            ea[i].grfInheritance = inheritable ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
            ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
            ea[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
            ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
        }
        const DWORD rc = ::SetEntriesInAclW(count, ea, nullptr, &acl_);
        if (rc != ERROR_SUCCESS) {
            error_ = win32_error(rc);
            acl_ = nullptr;
            return;
        }
        // Protected: nothing the folder grants (Users, Everyone) is added.
        if (!::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE) ||
            !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            error_ = last_error();
            return;
        }
        sa_.nLength = sizeof sa_;
        sa_.lpSecurityDescriptor = &sd_;
        sa_.bInheritHandle = FALSE;
        ok_ = true;
    }
    ~AdministratorsAcl() {
        if (acl_) ::LocalFree(acl_);
    }
    AdministratorsAcl(const AdministratorsAcl&) = delete;
    AdministratorsAcl& operator=(const AdministratorsAcl&) = delete;

    explicit operator bool() const { return ok_; }
    std::error_code error() const { return error_; }
    // For CreateFileW and CreateDirectoryW.
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &sa_ : nullptr; }

    // Sets it on an open handle (opened with WRITE_DAC); false with the reason
    // in GetLastError.
    bool apply(HANDLE h) const {
        const DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, acl_, nullptr);
        ::SetLastError(rc);
        return rc == ERROR_SUCCESS;
    }
    // Sets it by name, which also passes it on to what a folder holds.
    DWORD apply_by_name(const std::wstring& path) const {
        return ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, acl_, nullptr);
    }

    // The same, with the Administrators group as the owner (whose implicit
    // rights would otherwise let an owner from before open it again).
    DWORD take_by_name(const std::wstring& path) const {
        return ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       const_cast<unsigned char*>(admins_), nullptr, acl_, nullptr);
    }

private:
    alignas(void*) unsigned char system_[SECURITY_MAX_SID_SIZE] = {};
    alignas(void*) unsigned char admins_[SECURITY_MAX_SID_SIZE] = {};
    alignas(void*) unsigned char users_[SECURITY_MAX_SID_SIZE] = {};
    PACL acl_ = nullptr;
    SECURITY_DESCRIPTOR sd_ {};
    SECURITY_ATTRIBUTES sa_ {};
    std::error_code error_ = std::make_error_code(std::errc::not_enough_memory);
    bool ok_ = false;
};

}  // namespace sv::platform::win
