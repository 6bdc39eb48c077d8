// The local web server.
#pragma once

#include <string>

namespace sv::local {

// The scope of the owner account.
inline constexpr const char* MASTER_SCOPE = "master";

// Serves the installation in `folder` until SIGTERM or SIGINT; 0 after a clean
// stop. Throws Failure (Korean) when it cannot start: no usable configuration,
// no store, a port in use.
int serve(const std::string& folder);

}  // namespace sv::local
