#include "platform.hpp"

#include <cerrno>
#include <climits>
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

void write_file_atomic(const std::string& path, const std::string& content, FileKind kind) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string tmpl = dir + "/" + kTempPrefix + "XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    auto fail = [&](int err) {
        close(fd);
        unlink(tmpl.c_str());
        throw std::system_error(err, std::generic_category(), path);
    };
    // A replaced file keeps its permissions; a new ordinary one gets 0644 less the
    // umask. A secret is owner-only whatever the umask says, and a replaced one
    // loses group and other rights it was given by hand.
    const bool secret = kind == FileKind::secret;
    struct stat st {};
    mode_t want = secret ? 0600 : 0644;
    if (stat(path.c_str(), &st) == 0) {
        want = st.st_mode & 07777;
        if (secret) want &= ~static_cast<mode_t>(077);
    } else if (!secret) {
        want &= ~current_umask();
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
        throw std::system_error(err, std::generic_category(), path);
    }
    if (rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmpl.c_str());
        throw std::system_error(err, std::generic_category(), path);
    }
    // The rename itself reaches the disk only with its folder; without this a
    // power cut can bring the old content back.
    if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    sweep_stale_temporaries(dir);
}

}  // namespace sv_platform
