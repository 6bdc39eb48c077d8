// PLACEHOLDER
#include "platform.hpp"
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

void start_task(const std::string&, double) {}
std::optional<ElevationFailure> start_task_elevated(const std::string&, std::function<void()>) { return ElevationFailure::unavailable; }
std::string service_install_step() { return "설치_서비스.bat"; }
}
