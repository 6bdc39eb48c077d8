// The installation lock: one set-up at a time per installation folder.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <memory>
#include <string>

namespace sv::platform {

// One set-up at a time per installation folder, among processes and among the
// threads of one process. Held for as long as the handle lives; a process that
// ends lets go of it whatever way it ends. How it is held is the backend's own.
class InstallationLock {
public:
    InstallationLock() noexcept;  // holds nothing
    ~InstallationLock();
    InstallationLock(InstallationLock&& other) noexcept;
    InstallationLock& operator=(InstallationLock&& other) noexcept;
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    explicit operator bool() const noexcept { return held_ != nullptr; }

    struct Held;  // the backend's

private:
    explicit InstallationLock(std::unique_ptr<Held> held) noexcept;
    std::unique_ptr<Held> held_;
    friend InstallationLock lock_installation(const std::string& base, double wait_secs);
};

// Takes the lock of installation folder `base` (UTF-8), waiting up to
// `wait_secs` while another holds it: an empty handle when it is held still.
// Only those who may set up the installation can hold it (on Linux the
// folder's group: nobody outside it can so much as open the lock). Throws
// std::system_error when it cannot be had at all (no such folder, no rights).
InstallationLock lock_installation(const std::string& base, double wait_secs);

// Who may hold the lock of `base`, as the system names them (on Linux the
// group); "" when that is the system's administrators alone or it cannot tell.
std::string installation_lock_holders(const std::string& base);

}  // namespace sv::platform
