// PLACEHOLDER
#include "platform.hpp"
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

std::string lan_ip() { return "127.0.0.1"; }
std::string random_bytes(std::size_t) { not_yet("random_bytes"); }
std::string base64url_nopad(const std::string&) { not_yet("base64url_nopad"); }
}
