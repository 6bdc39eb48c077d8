// What the bridge and the start flow ask of the outside world: the probe, the
// wait, the task nudges, the agent's console, administrator rights. The
// defaults are the real operations; tests put fakes in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin.hpp"
#include "elevation.hpp"
#include "probe.hpp"
#include "process.hpp"

namespace sv::core {

struct Services {
    std::function<bool(const std::string&)> healthy = [](const std::string& u) { return sv::core::healthy(u); };
    std::function<bool(const std::string&, int)> wait_healthy = [](const std::string& u, int secs) {
        return sv::core::wait_healthy(u, secs);
    };
    std::function<void()> kick_service = [] { sv::core::kick_service(); };
    // The error's text when the elevated start could not be asked for; else
    // `on_end` runs once the prompt (and what it started) is over.
    std::function<std::optional<std::string>(std::function<void()> on_end)> start_service_elevated =
        [](std::function<void()> on_end) { return sv::core::start_service_elevated(std::move(on_end)); };
    // Starts a program in a console window of its own, not waited for.
    std::function<std::optional<sv::platform::ProcessFailure>(const std::vector<std::string>&, const std::string&)>
        start_in_console = [](const std::vector<std::string>& argv, const std::string& cwd) {
            return sv::platform::start_in_console(argv, cwd);
        };
    // Whether this process may change the installation itself.
    std::function<bool()> may_change_installation = [] { return sv::platform::may_change_installation(); };
    // A set-up the page asks for, run with administrator rights asked for
    // through the system's prompt (change_installation_elevated).
    std::function<nlohmann::ordered_json(const std::string&, const nlohmann::ordered_json&)> change_elevated =
        [](const std::string& method, const nlohmann::ordered_json& arg) {
            return sv::core::change_installation_elevated(method, arg);
        };
    // Starts a program with administrator rights in a console window of its own, not waited for.
    std::function<sv::platform::ElevatedOutcome(const std::vector<std::string>&, const std::string&)>
        start_in_console_elevated = [](const std::vector<std::string>& argv, const std::string& cwd) {
            return sv::platform::start_in_console_elevated(argv, cwd);
        };
};

}  // namespace sv::core
