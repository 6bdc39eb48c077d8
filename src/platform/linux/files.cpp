#include "clock.hpp"
#include "files.hpp"
#include "network.hpp"
#include "process.hpp"
#include "common/temporaries.hpp"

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
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv::platform {

bool set_env(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

std::optional<std::tm> local_time(long long when) {
    const time_t t = static_cast<time_t>(when);
    std::tm tm {};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    return tm;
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

namespace detail {

std::vector<FolderEntry> folder_entries(const std::string& dir, std::string_view prefix) {
    std::vector<FolderEntry> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    const time_t now = time(nullptr);
    while (dirent* e = readdir(d)) {
        if (!std::string_view(e->d_name).starts_with(prefix)) continue;
        struct stat st {};
        if (lstat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
        out.push_back({e->d_name, S_ISREG(st.st_mode), static_cast<long long>(now - st.st_mtime)});
    }
    closedir(d);
    return out;
}

void remove_entry(const std::string& dir, const std::string& name) { unlink((dir + "/" + name).c_str()); }

}  // namespace detail

namespace {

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

// The account the service runs as (the unit's User=, which the package makes):
// the store and the key become its own.
constexpr const char* SERVICE_ACCOUNT = "selvarin";

std::optional<uid_t> service_uid() {
    static const std::optional<uid_t> uid = []() -> std::optional<uid_t> {
        struct passwd pw {}, *found = nullptr;
        char buf[4096];
        if (getpwnam_r(SERVICE_ACCOUNT, &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
        return pw.pw_uid;
    }();
    return uid;
}

// Who may own what a set-up uses in the installation: this user, the system,
// or the service account. Not another member of the group, who could have
// put it there for this user (or root) to use.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid() || uid == service_uid(); }

// A symbolic link is followed only when this user or the system made it: the
// installation's own links are root's, and a link another user put in a folder
// the group may write could lead a write of ours, perhaps as root, anywhere.
bool trusted_link(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// The name a write through `path` replaces: the last link of a chain of
// symbolic links names the file (or the place for a new one). The system's own
// limit on a chain holds; a link of another user's ends it with untrusted_link.
std::string final_target(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (!trusted_link(st)) throw std::system_error(make_error_code(FileError::untrusted_link), path);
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
    std::string tmpl = dir + "/" + std::string(detail::TEMP_PREFIX) + "XXXXXX";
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
    detail::sweep_stale_temporaries(dir);
}

std::string write_target(const std::string& path) { return final_target(path); }

bool create_folder(const std::string& given, FileKind kind) {
    // A link to a folder counts as the folder (the store moved to a larger disk,
    // say), when this user or the system made it; for an ordinary folder any.
    const std::string path = kind == FileKind::ordinary ? given : final_target(given);
    // Made closed and opened up once it has its group, so that no one else can
    // get in (and hold it open) in between.
    const bool made = mkdir(path.c_str(), kind == FileKind::ordinary ? 0777 : 0700) == 0;
    if (!made && errno != EEXIST) fail_with(errno, given);
    struct stat st {};
    if (kind == FileKind::ordinary) {
        if (stat(path.c_str(), &st) != 0) fail_with(errno, given);
        if (!S_ISDIR(st.st_mode)) fail_with(EEXIST, given);
        return made;
    }
    if (lstat(path.c_str(), &st) != 0) fail_with(errno, given);
    if (S_ISLNK(st.st_mode)) throw std::system_error(make_error_code(FileError::untrusted_link), given);  // put there meanwhile
    if (!S_ISDIR(st.st_mode)) fail_with(EEXIST, given);
    // Another member's folder in the store's or the key's place: what this set-up
    // would put in it would be theirs to move, and the service's to trust.
    if (!trusted_owner(st.st_uid)) throw std::system_error(make_error_code(FileError::foreign_owner), given);
    // Another account's (the service account's, once it has run): as it is.
    if (!made && st.st_uid != geteuid()) return made;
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
    if (chmod(path.c_str(), want) != 0) fail_with(errno, given);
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

std::string user_state_folder() {
    // As the XDG base folders say: $XDG_STATE_HOME when it is an absolute path,
    // else ~/.local/state, which a fresh account does not have yet. Every
    // folder made here is this user's alone, as those folders are meant to be.
    std::string base;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/state";
    } else {
        return {};
    }
    const std::string folder = base + "/selvarin";
    // Each level tried (those there already refuse), then the last one looked at.
    for (std::size_t slash = 1; slash != std::string::npos;) {
        slash = folder.find('/', slash + 1);
        (void)mkdir(folder.substr(0, slash).c_str(), 0700);
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return folder;
}

std::optional<SecretRightsProblem> secret_rights_problem(const std::string&) {
    // check_secret_file has looked at the owner and the mode, which say it all here.
    return std::nullopt;
}

// ---------------------------------------------------------------- secret files

SecretFileCheck check_secret_file(const std::string& path) {
    SecretFileCheck out;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) out.error.assign(errno, std::generic_category());
        return out;
    }
    out.owner = std::to_string(st.st_uid);
    struct passwd pw {}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found) out.owner = pw.pw_name;
    if (S_ISLNK(st.st_mode)) out.state = SecretFileState::link;
    else if (S_ISDIR(st.st_mode)) out.state = SecretFileState::folder;
    else if (!S_ISREG(st.st_mode)) out.state = SecretFileState::not_a_file;
    else if (st.st_size == 0) out.state = SecretFileState::empty;
    else if (!trusted_owner(st.st_uid)) out.state = SecretFileState::foreign_owner;
    // As the set-up makes it: its owner's alone.
    else if ((st.st_mode & 077) != 0) out.state = SecretFileState::open_rights;
    else out.state = SecretFileState::usable;
    return out;
}

void create_secret_file(const std::string& folder, const std::string& name, const std::string& content) {
    const std::string given = folder + "/" + name;
    // The folder as create_folder took it, opened once: whatever is renamed or
    // linked in its place afterwards, the file is made in this one.
    const std::string real = final_target(folder);
    Fd dir{open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) fail_with(errno == ELOOP ? ENOTDIR : errno, given);
    struct stat ds {};
    if (fstat(dir.fd, &ds) != 0) fail_with(errno, given);
    if (!trusted_owner(ds.st_uid)) throw std::system_error(make_error_code(FileError::foreign_owner), folder);
    struct stat st {};
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) fail_with(EEXIST, given);

    std::string tmp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        tmp = detail::TEMP_PREFIX;
        static constexpr char HEX[] = "0123456789abcdef";
        for (const unsigned char b : random_bytes(8)) {
            tmp += HEX[b >> 4];
            tmp += HEX[b & 15];
        }
        fd = openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) fail_with(errno, given);
    }
    if (fd < 0) fail_with(EEXIST, given);
    auto fail = [&](int err) {
        if (fd >= 0) close(fd);
        unlinkat(dir.fd, tmp.c_str(), 0);
        fail_with(err, given);
    };
    // Owner and rights given, not left to the umask or the folder: the owner's
    // alone, and that owner the service account when the system makes it.
    if (fchmod(fd, 0600) != 0) fail(errno);
    if (geteuid() == 0) {
        if (const auto service = service_uid()) {
            struct passwd pw {}, *found = nullptr;
            char buf[4096];
            if (getpwuid_r(*service, &pw, buf, sizeof buf, &found) != 0 || !found ||
                fchown(fd, *service, pw.pw_gid) != 0)
                fail(errno ? errno : EPERM);
        }
    }
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t w = write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    if (fsync(fd) != 0) fail(errno);
    const int closed = close(fd);
    fd = -1;
    if (closed != 0) fail(errno);
    // Never over anything that appeared meanwhile: a key is made once.
    if (renameat2(dir.fd, tmp.c_str(), dir.fd, name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) fail(errno);
        if (linkat(dir.fd, tmp.c_str(), dir.fd, name.c_str(), 0) != 0) fail(errno);
        unlinkat(dir.fd, tmp.c_str(), 0);
    }
    (void)fsync(dir.fd);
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

}  // namespace sv::platform
