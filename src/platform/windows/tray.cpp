// PLACEHOLDER
#include "platform.hpp"
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

std::unique_ptr<Tray> create_tray(const std::string&, const std::string&, const std::string&, unsigned, std::vector<TrayItem>) { return nullptr; }
}
