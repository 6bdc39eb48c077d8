// PLACEHOLDER
#include "platform.hpp"
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

bool stdin_is_terminal() { return false; }
std::optional<std::string> read_line(bool) { return std::nullopt; }
void console_utf8() {}
void write_stdout(std::string_view) {}
void write_stderr(std::string_view) {}
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }
}
