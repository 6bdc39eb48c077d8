// Runs a piece of a test as an ordinary user. The test machines run as root, who
// may read and write anything, so a file another account owns is only really
// out of reach in a child process that has given up root.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace sv::test {

constexpr uid_t NOBODY = 65534;

// The child's exit status: `body`'s result, or 99 when it could not drop root;
// -1 when it could not run at all. Without root, `body` runs in a child as is.
inline int as_nobody(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(99);
        _exit(body());
    }
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid) return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

}  // namespace sv::test
