// Reading a file's or folder's owner and DACL to tell whether only the
// administrators of the PC could have put it there or could change it: a DLL's
// folder before the DLL's imports may be looked for in it, a key file before a
// set-up takes it for the server's key.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <aclapi.h>

#include "secure_acl.hpp"

namespace sv::platform::win {

// The accounts that administer the PC: the system, the Administrators group,
// and the installer service of Windows itself (TrustedInstaller, which owns the
// system's own folders).
inline bool administrative_sid(PSID sid) {
    if (!sid || !::IsValidSid(sid)) return false;
    if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
    // S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464
    static const DWORD trusted_installer[] = {80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u};
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    const auto* auth = ::GetSidIdentifierAuthority(sid);
    if (!auth || std::memcmp(auth->Value, nt.Value, sizeof nt.Value) != 0) return false;
    if (*::GetSidSubAuthorityCount(sid) != 6) return false;
    for (DWORD i = 0; i < 6; ++i)
        if (*::GetSidSubAuthority(sid, i) != trusted_installer[i]) return false;
    return true;
}

// Every right that changes an object or what a folder holds: writing or
// appending data (for a folder: adding a file or a folder), its extended
// attributes and attributes, deleting it or what it holds, and its rights or
// owner, as specific and as generic rights.
inline constexpr ACCESS_MASK CHANGING_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                               FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// Calls `each(sid, mask)` for every entry that lets someone in and applies to
// the object itself (not only to what is made in it). False when an entry is of
// a kind not understood here, which the callers count against the object.
template <class Each>
bool for_each_grant(PACL dacl, Each each) {
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        switch (header->AceType) {
            case ACCESS_DENIED_ACE_TYPE:
            case ACCESS_DENIED_OBJECT_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_ACE_TYPE:
            case SYSTEM_AUDIT_ACE_TYPE:
            case SYSTEM_ALARM_ACE_TYPE:
                continue;  // takes nothing away from who may get in
            case ACCESS_ALLOWED_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
                const auto* allow = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                each(reinterpret_cast<PSID>(const_cast<DWORD*>(&allow->SidStart)), allow->Mask);
                continue;
            }
            default:
                return false;
        }
    }
    return true;
}

// True when no account but the administrative ones may change the object
// whose owner and DACL these are (an object without a DACL lets everyone in).
// OWNER RIGHTS counts as its owner.
inline bool only_administrators_change(PSID owner, PACL dacl, bool dacl_present) {
    if (!administrative_sid(owner) || !dacl_present || !dacl) return false;
    bool ok = true;
    if (!for_each_grant(dacl, [&](PSID sid, ACCESS_MASK mask) {
            if ((mask & CHANGING_RIGHTS) == 0) return;
            if (!administrative_sid(sid) && !::IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) ok = false;
        }))
        return false;
    return ok;
}

// The owner and DACL of `path`; false when they cannot be read.
class NamedRights {
public:
    explicit NamedRights(const std::wstring& path) {
        rc_ = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner_, nullptr,
                                      &dacl_, nullptr, &sd_);
        if (rc_ == ERROR_SUCCESS) {
            BOOL present = FALSE, defaulted = FALSE;
            PACL dacl = nullptr;
            dacl_present_ = ::GetSecurityDescriptorDacl(sd_, &present, &dacl, &defaulted) && present;
        }
    }
    ~NamedRights() {
        if (sd_) ::LocalFree(sd_);
    }
    NamedRights(const NamedRights&) = delete;
    NamedRights& operator=(const NamedRights&) = delete;

    explicit operator bool() const { return rc_ == ERROR_SUCCESS; }
    DWORD error() const { return rc_; }
    PSID owner() const { return owner_; }
    PACL dacl() const { return dacl_; }
    bool dacl_present() const { return dacl_present_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    PSID owner_ = nullptr;
    PACL dacl_ = nullptr;
    bool dacl_present_ = false;
    DWORD rc_ = ERROR_INVALID_FUNCTION;
};

inline bool only_administrators_change(const std::wstring& path) {
    NamedRights r(path);
    return r && only_administrators_change(r.owner(), r.dacl(), r.dacl_present());
}

// What keeps a file from being the secret this program's set-up wrote: its
// owner is not an administrative account (nor the administrator running this
// set-up), or it lets in someone else.
enum class SecretRights { kept, foreign_owner, others_let_in };

// `me`: the account this process runs as, which an administrator's own
// set-up may have made the owner.
inline SecretRights secret_rights(PSID owner, PACL dacl, bool dacl_present, PSID me) {
    auto ours = [&](PSID sid) { return administrative_sid(sid) || (me && ::EqualSid(sid, me)); };
    if (!owner || !ours(owner)) return SecretRights::foreign_owner;
    if (!dacl_present || !dacl) return SecretRights::others_let_in;
    bool closed = true;
    if (!for_each_grant(dacl, [&](PSID sid, ACCESS_MASK mask) {
            if (mask != 0 && !ours(sid) && !::IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) closed = false;
        }))
        return SecretRights::others_let_in;
    return closed ? SecretRights::kept : SecretRights::others_let_in;
}

}  // namespace sv::platform::win
