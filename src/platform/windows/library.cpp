// PLACEHOLDER
#include "platform.hpp"
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

std::string library_file_name(const std::string& stem) { return stem + ".dll"; }
void* library_open(const std::string&, std::string& error) { error = "not yet"; return nullptr; }
void* library_symbol(void*, const char*, std::string& error) { error = "not yet"; return nullptr; }
void library_close(void*) {}
}
