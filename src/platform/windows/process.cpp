// PLACEHOLDER
#include "platform.hpp"
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

RunOutcome run_hidden(const std::vector<std::string>&, double) { not_yet("run_hidden"); }
std::optional<ProcessFailure> start_detached(const std::vector<std::string>&, const std::string&, std::function<void()>) { not_yet("start_detached"); }
std::optional<ProcessFailure> start_in_console(const std::vector<std::string>&, const std::string&) { not_yet("start_in_console"); }
}
