// The installation lock: LockFileEx on a lock file in the installation folder
// that only the Administrators and SYSTEM may open.
// The lock belongs to the open handle, so two opens in one process exclude
// each other as two processes do, and the system lets go when the handle is
// closed, which it does for every handle of a process that ends.
#include "lock.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <windows.h>

#include "path_errors.hpp"
#include "secure_acl.hpp"
#include "trusted_rights.hpp"
#include "utf16.hpp"

namespace sv::platform {

namespace {

constexpr const wchar_t* kLockFile = L".sv-setup.lock";

[[noreturn]] void fail(std::error_code ec, const std::string& path) { throw std::system_error(ec, path); }

}  // namespace

struct InstallationLock::Held {
    win::Handle file;
    explicit Held(win::Handle f) : file(std::move(f)) {}
    ~Held() {
        OVERLAPPED at {};
        ::UnlockFileEx(file.get(), 0, 1, 0, &at);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

InstallationLock::InstallationLock() noexcept = default;
InstallationLock::~InstallationLock() = default;
InstallationLock::InstallationLock(InstallationLock&& other) noexcept = default;
InstallationLock& InstallationLock::operator=(InstallationLock&& other) noexcept = default;
InstallationLock::InstallationLock(std::unique_ptr<Held> held) noexcept : held_(std::move(held)) {}

InstallationLock lock_installation(const std::string& base, double wait_secs) {
    std::wstring dir = win::widen(base.empty() ? std::string(".") : base);
    while (dir.size() > 1 && (dir.back() == L'\\' || dir.back() == L'/') && dir[dir.size() - 2] != L':') dir.pop_back();
    const std::wstring path = dir + L"\\" + kLockFile;
    const std::string shown = win::narrow(path);
    // LockFileEx takes any handle that may read, so whoever may open the file
    // may hold the lock and keep every set-up waiting: the lock file is the
    // Administrators' and SYSTEM's alone, made so, and one an earlier version
    // made with what the folder passes on (every user's reading) is closed
    // when they take it. Never through a link: the link itself is opened and
    // refused, as is anything that is not a plain file.
    win::AdministratorsAcl closed(false, win::AdministratorsAcl::Users::none);
    if (!closed) fail(closed.error(), shown);
    win::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   closed.attributes(), OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const bool existed = file && ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (!file) fail(win::path_error(::GetLastError(), path), shown);
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(file.get(), &info)) fail(win::last_error(), shown);
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        fail(std::make_error_code(std::errc::invalid_argument), shown);
    if (existed) {
        win::NamedRights rights(path);
        win::TokenSids me;
        // Only an administrator may change them; for anyone else this fails
        // and changes nothing.
        if (!rights || win::secret_rights(rights.owner(), rights.dacl(), rights.dacl_present(),
                                          me ? me.user() : nullptr) != win::SecretRights::kept)
            (void)closed.take_by_name(path);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_secs);
    for (;;) {
        OVERLAPPED at {};  // the first byte, far from any content
        if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return InstallationLock(std::make_unique<InstallationLock::Held>(std::move(file)));
        const DWORD err = ::GetLastError();
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) fail(win::win32_error(err), shown);
        if (std::chrono::steady_clock::now() >= deadline) return InstallationLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// Only the Administrators may open the lock file (see lock_installation):
// nothing to name beyond them.
std::string installation_lock_holders(const std::string&) { return ""; }

}  // namespace sv::platform
