// Base64 as the server key file holds it.
#pragma once

#include <string>
#include <string_view>

namespace sv::core {

// URL-safe Base64 ("-" and "_" for "+" and "/") without padding.
std::string base64url_nopad(std::string_view bytes);

}  // namespace sv::core
