#include "time_text.hpp"

#include <cstdio>

#include "clock.hpp"

namespace sv::core {

std::string time_stamp(const std::tm& tm) {
    // By hand rather than strftime: the Windows runtime reads a format in its
    // own code page and stops the program on a conversion it does not know.
    char buf[80];
    const int n = std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string local_time_stamp(long long when) {
    const auto tm = sv::platform::local_time(when);
    return tm ? time_stamp(*tm) : std::string();
}

}  // namespace sv::core
