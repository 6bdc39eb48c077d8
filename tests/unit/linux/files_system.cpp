// The file tests' questions answered by Linux: modes, owners and groups, and
// a child process for a read that could hang.
#include "../files_system.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sv::test::files {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string octal(unsigned mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
}

}  // namespace

const char* const RIGHTS_NOT_KEPT = "";

bool rights_kept(const std::string&) { return true; }

std::string rights_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "cannot stat " + path;
    return "mode " + octal(st.st_mode & 07777) + ", owner " + std::to_string(st.st_uid) + ":" +
           std::to_string(st.st_gid);
}

void open_to_others(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0777 : 0666), 0) << path;
}

std::string kind_problem(const std::string& path, sv::platform::FileKind kind, bool folder) {
    using sv::platform::FileKind;
    struct stat st {};
    struct stat parent {};
    if (::stat(path.c_str(), &st) != 0 || ::stat(folder_of(path).c_str(), &parent) != 0) return "cannot stat " + path;
    // A secret is its owner's; a shared one its owner's and its folder's group's.
    const bool shared = kind == FileKind::shared_secret || kind == FileKind::shared_settings;
    const unsigned want = folder ? (shared ? 02770 : 0700) : (shared ? 0660 : 0600);
    std::string problem;
    if ((st.st_mode & 07777) != want) problem += "mode " + octal(st.st_mode & 07777) + " for " + octal(want) + "; ";
    if (shared && st.st_gid != parent.st_gid) problem += "not its folder's group; ";
    if (st.st_uid != ::geteuid()) problem += "not this user's; ";
    return problem;
}

std::string made_inside_problem(const std::string& path, sv::platform::FileKind kind) {
    // A secret's folder is its owner's alone, whatever is in it; a shared
    // secret's hands its group on (set-group-ID).
    if (kind == sv::platform::FileKind::secret) return "";
    struct stat st {};
    struct stat folder {};
    if (::stat(path.c_str(), &st) != 0 || ::stat(folder_of(path).c_str(), &folder) != 0) return "cannot stat " + path;
    return st.st_gid == folder.st_gid ? "" : "not its folder's group";
}

void set_written_minutes_ago(const std::string& path, long long minutes) {
    const time_t when = std::time(nullptr) - static_cast<time_t>(minutes * 60);
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

bool system_finds(const std::string& dir, const std::string& name) {
    // The bytes of the name, as readdir gives them: UTF-8, nothing converted.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) found = found || name == e->d_name;
    ::closedir(d);
    struct stat st {};
    return found && ::stat((dir + "/" + name).c_str(), &st) == 0;
}

int guarded(double seconds, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // No more than a little memory beyond what it has (not under the
        // sanitizers, which reserve address space by the terabyte): a read that
        // grows without bound ends with a failure, not with the machine's memory.
        if (!kSanitized) {
            rlimit limit{};
            ::getrlimit(RLIMIT_AS, &limit);
            rlimit cap{static_cast<rlim_t>(2) << 30, limit.rlim_max};  // 2 GiB: the test itself needs far less
            ::setrlimit(RLIMIT_AS, &cap);
        }
        int result = 3;
        try {
            result = body();
        } catch (...) {
            result = 4;
        }
        ::_exit(result);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int ws = 0;
    while (::waitpid(pid, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &ws, 0);
            return TIMED_OUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

}  // namespace sv::test::files
