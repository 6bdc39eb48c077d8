// Time stamps as the program's own files write them.
#pragma once

#include <ctime>
#include <string>

namespace sv::core {

// "2026-03-05 08:07:09": the fields of `tm` as they are, no time zone.
std::string time_stamp(const std::tm& tm);

// time_stamp of `when` in this PC's time zone; "" when the system cannot
// convert it.
std::string local_time_stamp(long long when);

}  // namespace sv::core
