#include "platform.hpp"

#include <cerrno>
#include <climits>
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

}  // namespace

void write_file_atomic(const std::string& path, const std::string& content, unsigned mode) {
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
    // A replaced file keeps its permissions; a new one gets `mode` (less the umask
    // unless it is a secret, which must stay owner-only whatever the umask says).
    struct stat st {};
    mode_t want = static_cast<mode_t>(mode);
    if (stat(path.c_str(), &st) == 0) {
        want = st.st_mode & 07777;
    } else if ((mode & 077) != 0) {
        mode_t um = umask(0);
        umask(um);
        want = static_cast<mode_t>(mode) & ~um;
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
    sweep_stale_temporaries(dir);
}

}  // namespace sv_platform
