// The installation lock: flock on a lock file in the installation folder. An
// flock belongs to an open file, so two opens in one process exclude each other
// as two processes do, and the kernel lets go when the process ends.
#include "platform.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv_platform {

namespace {

constexpr const char* kLockFile = ".sv-setup.lock";

std::system_error failure(int err, const std::string& path) {
    return std::system_error(err, std::generic_category(), path);
}

}  // namespace

struct InstallationLock::Held {
    int fd = -1;
    explicit Held(int f) : fd(f) {}
    ~Held() { ::close(fd); }  // lets go of the flock
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

InstallationLock::InstallationLock() noexcept = default;
InstallationLock::~InstallationLock() = default;
InstallationLock::InstallationLock(InstallationLock&& other) noexcept = default;
InstallationLock& InstallationLock::operator=(InstallationLock&& other) noexcept = default;
InstallationLock::InstallationLock(std::unique_ptr<Held> held) noexcept : held_(std::move(held)) {}

InstallationLock lock_installation(const std::string& base, double wait_secs) {
    const std::string path = (base.empty() ? std::string(".") : base) + "/" + kLockFile;
    // Read-only is enough for flock, so a lock file another user of the
    // installation's group created serves everyone. Never through a link, and a
    // FIFO planted here must not block the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) throw failure(errno, path);
    auto held = std::make_unique<InstallationLock::Held>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw failure(errno, path);
    if (!S_ISREG(st.st_mode)) throw failure(EINVAL, path);
    // Readable by the others who set up this installation, whatever the creator's umask.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0044) != 0044) (void)::fchmod(fd, 0644);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_secs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstallationLock(std::move(held));
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw failure(errno, path);
        if (std::chrono::steady_clock::now() >= deadline) return InstallationLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace sv_platform
