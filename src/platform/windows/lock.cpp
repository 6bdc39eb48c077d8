// PLACEHOLDER
#include "platform.hpp"
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

struct InstallationLock::Held {};
InstallationLock::InstallationLock() noexcept = default;
InstallationLock::~InstallationLock() = default;
InstallationLock::InstallationLock(InstallationLock&&) noexcept = default;
InstallationLock& InstallationLock::operator=(InstallationLock&&) noexcept = default;
InstallationLock::InstallationLock(std::unique_ptr<Held> held) noexcept : held_(std::move(held)) {}
InstallationLock lock_installation(const std::string&, double) { not_yet("lock_installation"); }
}
