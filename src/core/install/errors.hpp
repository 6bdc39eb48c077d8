// The small family of unexpected failures. Expected failures are result objects;
// these travel up to a role's top, where kind() names them in the start-up error
// file and the wizard's last line.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace sv::core {

class Error : public std::runtime_error {
public:
    Error(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

private:
    std::string kind_;
};

// An installation file holds something this program cannot use.
struct ConfigError : Error {
    explicit ConfigError(const std::string& m) : Error("ConfigError", m) {}
};
// A file or folder could not be written.
struct WriteError : Error {
    explicit WriteError(const std::string& m) : Error("WriteError", m) {}
};
// The local server component could not be loaded or refused a call.
struct ComponentError : Error {
    explicit ComponentError(const std::string& m) : Error("ComponentError", m) {}
};
// A set-up was given something it cannot work with (an address without "//").
struct InputError : Error {
    explicit InputError(const std::string& m) : Error("InputError", m) {}
};
// The window or another desktop facility failed. `remedy`: an address the
// start-up report offers to open in the browser (where to get what is missing), or "".
struct DesktopError : Error {
    explicit DesktopError(const std::string& m, std::string r = "") : Error("DesktopError", m), remedy(std::move(r)) {}
    std::string remedy;
};

// Why a file operation failed (texts::file_reason), for the messages of file errors.
std::string reason(const std::error_code& ec);

// Kind name of any exception: ours by kind(), others by their C++ type.
std::string error_kind(const std::exception& e);

}  // namespace sv::core
