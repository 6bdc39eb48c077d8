// The installation lock: flock on a lock file in the installation folder that
// only the folder's group may open. An flock belongs to an open file, so two
// opens in one process exclude each other as two processes do, and the kernel
// lets go when the process ends.
#include "lock.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv::platform {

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

namespace {

std::string lock_path(const std::string& base) { return (base.empty() ? std::string(".") : base) + "/" + kLockFile; }

// Never through a link, and a FIFO planted here must not block the open.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Gives the lock file `fd` of this user the installation folder's group and
// makes it readable by that group alone.
void close_to_outsiders(int fd, const std::string& base) {
    struct stat folder {};
    // A folder whose group this user is not in leaves the file its own group:
    // the mode still shuts everyone else out.
    if (::stat(base.empty() ? "." : base.c_str(), &folder) == 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid) != 0) {
    }
    (void)::fchmod(fd, 0640);
}

// A lock file of this user's that others may open (an earlier version made it
// 0644): a closed one takes its name. Someone outside the group who has the old
// one open keeps only that, which no set-up uses any more.
void replace_open_lock_file(const std::string& base, const std::string& path) {
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());
    const int fd = ::open(fresh.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    close_to_outsiders(fd, base);
    ::close(fd);
    if (::rename(fresh.c_str(), path.c_str()) != 0) ::unlink(fresh.c_str());
}

}  // namespace

InstallationLock lock_installation(const std::string& base, double wait_secs) {
    const std::string path = lock_path(base);
    // flock needs no more than a descriptor to read, so whoever may open the
    // file may hold the lock: it is for the installation's group alone (the
    // folder's), made closed before anyone else can open it.
    int fd = ::open(path.c_str(), kOpenFlags | O_CREAT, 0600);
    if (fd < 0) throw failure(errno, path);
    auto held = std::make_unique<InstallationLock::Held>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw failure(errno, path);
    if (!S_ISREG(st.st_mode)) throw failure(EINVAL, path);
    if (st.st_uid == ::geteuid()) {
        if (st.st_mode & 0007) {
            replace_open_lock_file(base, path);
            fd = ::open(path.c_str(), kOpenFlags, 0);
            if (fd < 0) throw failure(errno, path);
            held = std::make_unique<InstallationLock::Held>(fd);
            if (::fstat(fd, &st) != 0) throw failure(errno, path);
            if (!S_ISREG(st.st_mode)) throw failure(EINVAL, path);
        } else if ((st.st_mode & 0777) != 0640) {
            close_to_outsiders(fd, base);
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_secs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstallationLock(std::move(held));
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw failure(errno, path);
        if (std::chrono::steady_clock::now() >= deadline) return InstallationLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

std::string installation_lock_holders(const std::string& base) {
    // The lock file's group, or, before there is one, the folder's it would get.
    struct stat st {};
    if (::lstat(lock_path(base).c_str(), &st) != 0 && ::stat(base.empty() ? "." : base.c_str(), &st) != 0) return "";
    struct group gr {}, *found = nullptr;
    char buf[4096];
    if (getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &found) != 0 || !found) return std::to_string(st.st_gid);
    return gr.gr_name;
}

}  // namespace sv::platform
