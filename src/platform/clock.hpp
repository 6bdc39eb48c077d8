// Local time as this PC's time zone has it.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <string>

namespace sv_platform {

// Local time of `when` formatted by strftime's `format`.
std::string local_time_text(long long when, const char* format);

}  // namespace sv_platform
