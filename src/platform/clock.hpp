// Local time as this PC's time zone has it.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <ctime>
#include <optional>

namespace sv::platform {

// `when` (seconds since 1970 UTC) broken down in this PC's time zone; nullopt
// when the system cannot convert it. The core words it (time_text.hpp).
std::optional<std::tm> local_time(long long when);

}  // namespace sv::platform
