#include "../os_facts.hpp"

#include <cstdio>

#include <sys/stat.h>

namespace sv::test {

std::string secret_rights_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "cannot stat " + path;
    const unsigned mode = st.st_mode & 0777;
    if (mode == 0600u) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "mode %04o", mode);
    return buf;
}

// The system's codes are errno's.
std::optional<int> system_code(std::errc e) { return static_cast<int>(e); }

}  // namespace sv::test
