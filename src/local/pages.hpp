// The two built-in pages, filled in.
#pragma once

#include <string>

namespace sv_app {

// The set-up page for the installed role ("server", "client" or "").
std::string setup_page(const std::string& brand, const std::string& role);

// The waiting page for mode `m` ("server" shows the elevated-start button too).
std::string wait_page(const std::string& brand, const std::string& url, const std::string& m);

}  // namespace sv_app
