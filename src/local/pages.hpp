// The two built-in pages, filled in.
#pragma once

#include <string>

#include "state.hpp"

namespace sv_app {

// The set-up page for the installed role.
std::string setup_page(const std::string& brand, Role role);

// The waiting page for mode `m` (the server PC's shows the elevated-start button too).
std::string wait_page(const std::string& brand, const std::string& url, Role m);

}  // namespace sv_app
