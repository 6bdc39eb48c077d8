// Files and folders, the environment and local time on Windows. Paths are
// UTF-8 inside and UTF-16 at every call; long ones get the "\\?\" form, which
// the system needs beyond MAX_PATH unless the PC has long paths switched on.
#include "clock.hpp"
#include "files.hpp"
#include "process.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "common/temporaries.hpp"
#include "path_errors.hpp"
#include "secure_acl.hpp"
#include "trusted_rights.hpp"
#include "utf16.hpp"

namespace sv::platform {

using win::Handle;
using win::last_error;
using win::narrow;
using win::widen;

// ---------------------------------------------------------------- environment, time

bool set_env(const std::string& name, const std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos) return false;
    const std::wstring n = widen(name), v = widen(value);
    // The C runtime keeps a copy of the environment of its own, which getenv
    // (the local server component's, in the same runtime) reads; the system's
    // is what GetEnvironmentVariableW and the programs started from here see.
    // The runtime cannot hold an empty value (it removes the variable), so the
    // system's is set last, to keep "" there.
    if (::_wputenv_s(n.c_str(), v.c_str()) != 0) return false;
    return ::SetEnvironmentVariableW(n.c_str(), v.c_str()) != 0;
}

bool unset_env(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return false;
    const std::wstring n = widen(name);
    if (::_wputenv_s(n.c_str(), L"") != 0) return false;
    return ::SetEnvironmentVariableW(n.c_str(), nullptr) != 0 || ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

std::optional<std::tm> local_time(long long when) {
    const __time64_t t = static_cast<__time64_t>(when);
    std::tm tm {};
    if (::_localtime64_s(&tm, &t) != 0) return std::nullopt;
    return tm;
}

// ---------------------------------------------------------------- paths

namespace {

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The form the system takes for any length: beyond MAX_PATH, the full path
// with "\\?\" (or "\\?\UNC\"), which turns off the system's own clean-up of
// the name, so the full path is made first.
std::wstring sys_path(const std::wstring& p) {
    if (p.size() < 240 || p.rfind(L"\\\\?\\", 0) == 0) return p;
    const DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (n == 0) return p;
    std::wstring full(n, L'\0');
    const DWORD m = ::GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
    if (m == 0 || m >= n) return p;
    full.resize(m);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring sys_path(const std::string& utf8) { return sys_path(widen(utf8)); }

// "\\?\C:\x" -> "C:\x", "\\?\UNC\host\share" -> "\\host\share": the form the
// rest of the program (and the user) knows.
std::wstring plain_path(std::wstring p) {
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
    if (p.rfind(L"\\\\?\\", 0) == 0 && p.size() >= 6 && p[5] == L':') return p.substr(4);
    return p;
}

// The folder part of a path, either separator; "." for a bare name.
std::wstring folder_of(const std::wstring& path) {
    std::size_t end = path.size();
    while (end > 0 && !is_sep(path[end - 1])) --end;
    if (end == 0) return L".";
    std::size_t keep = end;
    while (keep > 1 && is_sep(path[keep - 1])) --keep;
    // "C:\" and "\" keep their separator.
    if (keep == 2 && path[1] == L':') return path.substr(0, 3);
    if (keep == 1 && is_sep(path[0])) return path.substr(0, 1);
    return path.substr(0, keep);
}

std::wstring final_path_of(HANDLE h) {
    std::wstring buf(512, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n + 1);
    }
}

[[noreturn]] void fail(std::error_code ec, const std::string& path) { throw std::system_error(ec, path); }
// The last error of a call on `path`, a folder on the way that is a file told as such.
[[noreturn]] void fail_last(const std::string& path) {
    const DWORD err = ::GetLastError();
    fail(win::path_error(err, widen(path)), path);
}

}  // namespace

std::string executable_path() {
    // The buffer grows until the name fits: an installation may sit beyond MAX_PATH.
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = 0;
    for (;;) {
        n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) break;
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
    buf.resize(n);
    // Links and junctions resolved, as the seam promises.
    Handle h(::CreateFileW(buf.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) {
        const std::wstring real = final_path_of(h.get());
        if (!real.empty()) return narrow(plain_path(real));
    }
    return narrow(plain_path(buf));
}

std::string user_files_folder() {
    PWSTR base = nullptr;
    std::wstring out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base)) && base)
        out = std::wstring(base) + L"\\Selvarin";
    if (base) ::CoTaskMemFree(base);
    if (out.empty()) return {};
    if (!::CreateDirectoryW(sys_path(out).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return {};
    return narrow(out);
}

// The same folder: Windows keeps no separate place for an application's state.
std::string user_state_folder() { return user_files_folder(); }

bool quota_exceeded(const std::error_code& ec) {
    // ERROR_DISK_QUOTA_EXCEEDED (from STATUS_DISK_QUOTA_EXCEEDED; the cross
    // headers lack its name). NTFS's own per-user quota reports a full disk
    // instead (ERROR_DISK_FULL), which std::errc names as such: the user then
    // reads that the disk is full, which for that user it is.
    constexpr int disk_quota_exceeded = 1295;
    return ec.value() == disk_quota_exceeded &&
           (ec.category() == std::system_category() || ec.category() == win::win32_category());
}

// ---------------------------------------------------------------- atomic replacement

namespace detail {

std::vector<FolderEntry> folder_entries(const std::string& dir, std::string_view prefix) {
    std::vector<FolderEntry> out;
    WIN32_FIND_DATAW e;
    const HANDLE find = ::FindFirstFileW(sys_path(widen(dir) + L"\\" + widen(prefix) + L"*").c_str(), &e);
    if (find == INVALID_HANDLE_VALUE) return out;
    FILETIME now_ft;
    ::GetSystemTimeAsFileTime(&now_ft);
    const auto ticks = [](const FILETIME& f) {
        return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    do {
        const bool plain = !(e.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
        out.push_back({narrow(e.cFileName), plain, (ticks(now_ft) - ticks(e.ftLastWriteTime)) / 10'000'000});
    } while (::FindNextFileW(find, &e));
    ::FindClose(find);
    return out;
}

void remove_entry(const std::string& dir, const std::string& name) {
    ::DeleteFileW(sys_path(widen(dir) + L"\\" + widen(name)).c_str());
}

}  // namespace detail

namespace {

// A name no other writer uses: process, time and a counter, and CREATE_NEW
// tries the next one when it is taken after all.
std::wstring temporary_name(const std::wstring& dir, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    wchar_t buf[64];
    std::swprintf(buf, 64, L"%lx-%llx-%x", ::GetCurrentProcessId(),
                  static_cast<unsigned long long>(::GetTickCount64()), counter++ + attempt);
    return dir + L"\\" + widen(detail::TEMP_PREFIX) + buf;
}

win::AdministratorsAcl::Users users_of(FileKind kind) {
    return kind == FileKind::shared_settings ? win::AdministratorsAcl::Users::read : win::AdministratorsAcl::Users::none;
}

struct LocalMem {
    void* p = nullptr;
    ~LocalMem() {
        if (p) ::LocalFree(p);
    }
};

// The rights of an existing file, to give its replacement: its DACL, and
// whether it is closed to what the folder would pass on.
struct KeptRights {
    LocalMem sd;
    PACL dacl = nullptr;
    bool protected_dacl = false;
    bool have = false;
};

bool read_rights(const std::wstring& path, KeptRights& out) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &out.dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    out.sd.p = sd;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(sd, &control, &revision)) out.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
    // Only what was given to this file itself needs carrying over: what the
    // folder passes on, the new file in the same folder gets by itself.
    bool own = out.protected_dacl || !out.dacl;
    for (DWORD i = 0; !own && i < out.dacl->AceCount; ++i) {
        void* ace = nullptr;
        own = ::GetAce(out.dacl, i, &ace) && !(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE);
    }
    out.have = own;
    return own;
}

// True when the file is open elsewhere in a way that forbids replacing it
// (the reader did not share deletion): the system then says only "access
// denied", which would wrongly read as a lack of rights.
bool held_open_elsewhere(const std::wstring& path) {
    Handle h(::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !h && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

bool transient_move_error(DWORD e) {
    return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
}

}  // namespace

void write_file_atomic(const std::string& given, const std::string& content, FileKind kind) {
    std::wstring path = sys_path(given);
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    // A link is written through, so that a file kept elsewhere on purpose stays
    // where it is and the link stays a link (a rename would replace the link).
    if (exists && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h) fail_last(given);
        BY_HANDLE_FILE_INFORMATION info {};
        if (!::GetFileInformationByHandle(h.get(), &info)) fail_last(given);
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h.get()) != FILE_TYPE_DISK)
            fail(make_error_code(FileError::link_to_non_file), given);
        const std::wstring real = final_path_of(h.get());
        if (real.empty()) fail_last(given);
        path = real;  // the "\\?\" form, good for any length
        attrs = info.dwFileAttributes;
    }
    if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY)) fail(std::make_error_code(std::errc::is_a_directory), given);

    // A replaced file keeps its rights; a secret has exactly the system's and
    // the administrators' (and shared settings the users' reading), however
    // it was before.
    KeptRights kept;
    if (exists && kind == FileKind::ordinary) read_rights(path, kept);
    std::optional<win::AdministratorsAcl> secret;
    if (kind != FileKind::ordinary) {
        secret.emplace(false, users_of(kind));
        if (!*secret) fail(secret->error(), given);
    }

    const std::wstring dir = folder_of(path);
    std::wstring tmp;
    Handle out;
    for (unsigned attempt = 0; attempt < 100 && !out; ++attempt) {
        tmp = temporary_name(dir, attempt);
        // Made with its final rights, so that no one else can open it in between.
        out.reset(::CreateFileW(tmp.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL | DELETE, 0,
                                secret ? secret->attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out && ::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
            fail_last(given);
    }
    if (!out) fail_last(given);
    auto fail_here = [&](std::error_code ec) {
        out.reset();
        ::DeleteFileW(tmp.c_str());
        fail(ec, given);
    };
    // A secret was made with its rights (closed to what the folder passes on):
    // setting them again would change nothing on NTFS, and where rights are
    // kept as a Unix mode (Wine) it would open the file to everyone's reading.
    if (!secret && kept.have) {
        const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (kept.protected_dacl
                                                                           ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                           : UNPROTECTED_DACL_SECURITY_INFORMATION);
        const DWORD rc = ::SetSecurityInfo(out.get(), SE_FILE_OBJECT, what, nullptr, nullptr, kept.dacl, nullptr);
        if (rc != ERROR_SUCCESS) fail_here(win::win32_error(rc));
    }
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(out.get(), p, chunk, &written, nullptr)) fail_here(last_error());
        p += written;
        left -= written;
    }
    if (!::FlushFileBuffers(out.get())) fail_here(last_error());
    out.reset();

    // An indexer or a virus scanner may hold the file for a moment: tried again
    // for about a second before it counts.
    DWORD err = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            err = ERROR_SUCCESS;
            break;
        }
        err = ::GetLastError();
        if (!transient_move_error(err)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (err != ERROR_SUCCESS) {
        ::DeleteFileW(tmp.c_str());
        if (err == ERROR_ACCESS_DENIED && held_open_elsewhere(path)) err = ERROR_SHARING_VIOLATION;
        fail(win::win32_error(err), given);
    }
    detail::sweep_stale_temporaries(narrow(dir));
}

// ---------------------------------------------------------------- folders

namespace {

// The account this process's files belong to: the user, or for an elevated
// administrator the Administrators group (the token's default owner).
bool owned_by_this_user(PSID owner) {
    win::TokenSids me;
    if (!me) return false;
    return ::EqualSid(owner, me.user()) || (me.owner() && ::EqualSid(owner, me.owner()));
}

}  // namespace

bool create_folder(const std::string& path, FileKind kind) {
    const std::wstring w = sys_path(path);
    std::optional<win::AdministratorsAcl> secret;
    if (kind != FileKind::ordinary) {
        // Passed on to what the store makes inside, as a folder's group is on Linux.
        secret.emplace(true, users_of(kind));
        if (!*secret) fail(secret->error(), path);
    }
    const bool made = ::CreateDirectoryW(w.c_str(), secret ? secret->attributes() : nullptr) != 0;
    if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS) fail_last(path);
    // A link to a folder counts as the folder (the store moved to a larger disk, say).
    Handle h(::CreateFileW(w.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) fail_last(path);
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(h.get(), &info)) fail_last(path);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) fail(std::make_error_code(std::errc::file_exists), path);
    if (!secret) return made;
    if (!made) {
        // Another account's (the service's, once it has run): as it is.
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                           nullptr, nullptr, &sd);
        if (rc != ERROR_SUCCESS) fail(win::win32_error(rc), path);
        LocalMem keep{sd};
        if (!owned_by_this_user(owner)) return made;
    }
    // Given again by name, also to one made now: the rights it was made with
    // are closed already, this passes them on to what is in an old one.
    if (const DWORD rc = secret->apply_by_name(w); rc != ERROR_SUCCESS) fail(win::win32_error(rc), path);
    return made;
}

std::optional<SecretRightsProblem> secret_rights_problem(const std::string& path) {
    win::NamedRights rights(sys_path(path));
    if (!rights) return SecretRightsProblem::unreadable;
    win::TokenSids me;
    switch (win::secret_rights(rights.owner(), rights.dacl(), rights.dacl_present(), me ? me.user() : nullptr)) {
        case win::SecretRights::kept: return std::nullopt;
        case win::SecretRights::foreign_owner: return SecretRightsProblem::foreign_owner;
        case win::SecretRights::others_let_in: return SecretRightsProblem::others_let_in;
    }
    return SecretRightsProblem::unreadable;
}

// ---------------------------------------------------------------- link targets and secret files

std::string write_target(const std::string& given) {
    const std::wstring path = sys_path(given);
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return given;
    Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) fail_last(given);
    const std::wstring real = final_path_of(h.get());
    if (real.empty()) fail_last(given);
    return narrow(plain_path(real));
}

// Only what the file is here; who owns it and who else may open it is
// secret_rights_problem's answer, from the file's own security descriptor.
SecretFileCheck check_secret_file(const std::string& path) {
    SecretFileCheck out;
    WIN32_FILE_ATTRIBUTE_DATA data {};
    if (!::GetFileAttributesExW(sys_path(path).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) out.error = win::win32_error(e);
        return out;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) out.state = SecretFileState::link;
    else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) out.state = SecretFileState::folder;
    else if (data.nFileSizeHigh == 0 && data.nFileSizeLow == 0) out.state = SecretFileState::empty;
    else out.state = SecretFileState::usable;
    return out;
}

void create_secret_file(const std::string& folder, const std::string& name, const std::string& content) {
    const std::string path = folder + "\\" + name;
    if (::GetFileAttributesW(sys_path(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        fail(std::make_error_code(std::errc::file_exists), path);
    write_file_atomic(path, content, FileKind::secret);
}

// ---------------------------------------------------------------- bounded reading

namespace {

// Names the system takes for devices in any folder ("C:\x\CON.txt" is the
// console), and the device namespace itself: opening those can do something
// by itself, or wait.
bool device_name(const std::wstring& path) {
    if (path.rfind(L"\\\\.\\", 0) == 0 || path.rfind(L"//./", 0) == 0) return true;
    if (path.rfind(L"\\\\?\\", 0) == 0 && !(path.size() >= 6 && path[5] == L':') &&
        path.rfind(L"\\\\?\\UNC\\", 0) != 0)
        return true;
    std::size_t start = path.size();
    while (start > 0 && !is_sep(path[start - 1]) && path[start - 1] != L':') --start;
    std::wstring base = path.substr(start);
    const auto dot = base.find(L'.');
    if (dot != std::wstring::npos) base.resize(dot);
    while (!base.empty() && (base.back() == L' ')) base.pop_back();
    for (auto& c : base) c = static_cast<wchar_t>(std::towupper(c));
    static const wchar_t* const names[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* n : names)
        if (base == n) return true;
    if (base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0) &&
        ((base[3] >= L'0' && base[3] <= L'9') || base[3] == L'\u00b9' || base[3] == L'\u00b2' || base[3] == L'\u00b3'))
        return true;
    return false;
}

}  // namespace

std::optional<std::string> read_file_bounded(const std::string& path, std::size_t max_bytes, std::error_code& ec) {
    ec.clear();
    const std::wstring w = sys_path(path);
    if (device_name(w)) {
        ec = FileError::not_regular;
        return std::nullopt;
    }
    // Looked at before it is opened; links are followed by the open.
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        ec = win::path_error(::GetLastError(), w);
        return std::nullopt;
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ec = FileError::not_regular;
        return std::nullopt;
    }
    // Shared in every way, so a reader never keeps a writer from replacing the file.
    Handle h(::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h) {
        ec = last_error();
        return std::nullopt;
    }
    // Looked at again once open: a link to a folder, or a name that led to a
    // pipe or a device after all.
    BY_HANDLE_FILE_INFORMATION info {};
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ec = FileError::not_regular;
        return std::nullopt;
    }
    std::string out;
    const unsigned long long stated = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (stated > 0 && stated <= max_bytes) out.reserve(static_cast<std::size_t>(stated));
    // The size a file states is not trusted: some grow while read.
    std::vector<char> buf(64 * 1024);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
            ec = last_error();
            return std::nullopt;
        }
        if (n == 0) return out;
        if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
            ec = std::make_error_code(std::errc::file_too_large);
            return std::nullopt;
        }
        out.append(buf.data(), n);
    }
}

}  // namespace sv::platform
