// The two built-in pages, filled in.
#pragma once

#include <string>

#include "state.hpp"

namespace sv::core {

// The built-in pages' background (their style sheets say the same). The window
// is painted in it before the engine draws anything, so a start never shows a
// black or a light window; the dashboard's dark pages are near enough to it.
inline constexpr unsigned PAGE_BACKGROUND = 0x0b1020;

// The set-up page for the installed role.
std::string setup_page(const std::string& brand, Role role);

// The waiting page for mode `m` (the server PC's shows the elevated-start button too).
std::string wait_page(const std::string& brand, const std::string& url, Role m);

}  // namespace sv::core
