#include "platform.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv_platform {

bool set_env(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

std::string local_time_text(long long when, const char* format) {
    const time_t t = static_cast<time_t>(when);
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[128] = {};
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string executable_path() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    buf[n] = '\0';
    char real[PATH_MAX];
    if (realpath(buf, real)) return real;
    return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

constexpr const char* kTempPrefix = ".sv-tmp-";

// A writer killed between creating its temporary file and the rename leaves the
// temporary behind. Those older than a minute belong to no running writer.
void sweep_stale_temporaries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const time_t now = time(nullptr);
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, kTempPrefix, std::strlen(kTempPrefix)) != 0) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > 60) unlink(path.c_str());
    }
    closedir(d);
}

// The process's umask, read without changing it: setting it to read it back
// would, for that moment, give files other threads create any mode at all.
mode_t current_umask() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned value = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
        std::fclose(f);
        if (found) return static_cast<mode_t>(value & 0777);
    }
    const mode_t um = umask(022);  // kernels before 4.7 do not show it
    umask(um);
    return um;
}

}  // namespace

bool quota_exceeded(const std::error_code& ec) {
    // By number: the system category keeps codes std::errc does not name to itself.
    return ec.value() == EDQUOT &&
           (ec.category() == std::generic_category() || ec.category() == std::system_category());
}

namespace {

[[noreturn]] void fail_with(int err, const std::string& path) {
    throw std::system_error(err, std::generic_category(), path);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The name a write through `path` replaces: the last link of a chain of
// symbolic links names the file (or the place for a new one). The system's own
// limit on a chain holds.
std::string final_target(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = readlink(p.c_str(), target.data(), target.size());
        if (n < 0) fail_with(errno, path);
        if (static_cast<std::size_t>(n) >= target.size()) fail_with(ENAMETOOLONG, path);  // grew meanwhile
        target.resize(static_cast<std::size_t>(n));
        p = target[0] == '/' ? target : folder_of(p) + "/" + target;
    }
    fail_with(ELOOP, path);
}

// Gives the open file or folder `fd` the group of the folder `dir` (a folder
// with the set-group-ID bit has already done so); false when this user may not.
bool take_group_of(int fd, const std::string& dir) {
    struct stat d {}, f {};
    if (stat(dir.c_str(), &d) != 0 || fstat(fd, &f) != 0) return false;
    return f.st_gid == d.st_gid || fchown(fd, static_cast<uid_t>(-1), d.st_gid) == 0;
}

// Closes a descriptor however the scope ends.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

void write_file_atomic(const std::string& given, const std::string& content, FileKind kind) {
    // A link is written through, so that a file kept elsewhere on purpose stays
    // where it is and the link stays a link.
    const std::string path = final_target(given);
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (path != given && exists && !S_ISREG(st.st_mode))
        throw std::system_error(make_error_code(FileError::link_to_non_file), given);
    const std::string dir = folder_of(path);
    std::string tmpl = dir + "/" + kTempPrefix + "XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) fail_with(errno, given);
    auto fail = [&](int err) {
        close(fd);
        unlink(tmpl.c_str());
        fail_with(err, given);
    };
    // A replaced file keeps its permissions; a new ordinary one gets 0644 less the
    // umask. A secret is owner-only whatever the umask says, and a replaced one
    // loses group and other rights it was given by hand. A shared secret is for
    // its owner and its folder's group, exactly; for its owner alone when this
    // user cannot give it that group, since the group it has may be anyone's.
    mode_t want = 0644;
    switch (kind) {
        case FileKind::ordinary: want = exists ? st.st_mode & 07777 : 0644 & ~current_umask(); break;
        case FileKind::secret: want = exists ? st.st_mode & 07777 & ~static_cast<mode_t>(077) : 0600; break;
        case FileKind::shared_secret:
        case FileKind::shared_settings:  // the group's members are the desktop app's users
            want = take_group_of(fd, dir) ? 0660 : 0600;
            break;
    }
    if (fchmod(fd, want) != 0) fail(errno);
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    if (fsync(fd) != 0) fail(errno);
    if (close(fd) != 0) {
        int err = errno;
        unlink(tmpl.c_str());
        fail_with(err, given);
    }
    if (rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmpl.c_str());
        fail_with(err, given);
    }
    // The rename itself reaches the disk only with its folder; without this a
    // power cut can bring the old content back.
    if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    sweep_stale_temporaries(dir);
}

bool create_folder(const std::string& path, FileKind kind) {
    // Made closed and opened up once it has its group, so that no one else can
    // get in (and hold it open) in between.
    const bool made = mkdir(path.c_str(), kind == FileKind::ordinary ? 0777 : 0700) == 0;
    if (!made && errno != EEXIST) fail_with(errno, path);
    struct stat st {};
    // A link to a folder counts as the folder (the store moved to a larger disk, say).
    if (stat(path.c_str(), &st) != 0) fail_with(errno, path);
    if (!S_ISDIR(st.st_mode)) fail_with(EEXIST, path);
    // Another account's (the service account's, once it has run): as it is.
    if (kind == FileKind::ordinary || (!made && st.st_uid != geteuid())) return made;
    // By path, not by a descriptor: a folder of ours that we may not read must
    // still be closed.
    bool grouped = false;
    if (kind == FileKind::shared_secret || kind == FileKind::shared_settings) {
        struct stat parent {};
        grouped = stat(folder_of(path).c_str(), &parent) == 0 &&
                  (st.st_gid == parent.st_gid || chown(path.c_str(), static_cast<uid_t>(-1), parent.st_gid) == 0);
    }
    // What the folder's users make in it (the store's own files) keeps its group too.
    const mode_t want = (grouped ? 0770 | S_ISGID : 0700) | (st.st_mode & S_ISVTX);
    if (chmod(path.c_str(), want) != 0) fail_with(errno, path);
    return made;
}

std::string user_files_folder() {
    // As GLib's user data folder: $XDG_DATA_HOME when it is an absolute path,
    // else ~/.local/share.
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    const std::string folder = base + "/selvarin";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return folder;
}

std::optional<SecretRightsProblem> secret_rights_problem(const std::string&) {
    // The secrets' folder is the installation group's (2770): only its
    // members, the service and root can put a file there.
    return std::nullopt;
}

std::optional<std::string> read_file_bounded(const std::string& path, std::size_t max_bytes, std::error_code& ec) {
    ec.clear();
    // Looked at before it is opened: opening a device can do something by itself,
    // and reading a pipe waits for a writer that may never come.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = FileError::not_regular;
        return std::nullopt;
    }
    // Looked at again once open, in case the name was given to a pipe meanwhile:
    // opening one without blocking returns at once.
    Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0 || fstat(f.fd, &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = FileError::not_regular;
        return std::nullopt;
    }
    std::string out;
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) <= max_bytes)
        out.reserve(static_cast<std::size_t>(st.st_size));
    // The size a file states is not trusted: some grow while read, some state none.
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec.assign(errno, std::generic_category());
            return std::nullopt;
        }
        if (n == 0) return out;
        if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
            ec = std::make_error_code(std::errc::file_too_large);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace sv_platform
