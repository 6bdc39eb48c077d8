// PLACEHOLDER
#include "platform.hpp"
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

std::string write_desktop_shortcut(const std::string&, const std::string&) { not_yet("write_desktop_shortcut"); }
}
