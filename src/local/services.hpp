// What the bridge and the start flow ask of the outside world: the probe, the
// wait, the task nudges, the agent's console. The defaults are the real operations; tests put fakes in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"
#include "probe.hpp"

namespace sv_app {

struct Services {
    std::function<bool(const std::string&)> healthy = [](const std::string& u) { return sv_app::healthy(u); };
    std::function<bool(const std::string&, int)> wait_healthy = [](const std::string& u, int secs) {
        return sv_app::wait_healthy(u, secs);
    };
    std::function<void()> kick_service = [] { sv_app::kick_service(); };
    // The error's text when the elevated start could not be asked for; else
    // `on_end` runs once the prompt (and what it started) is over.
    std::function<std::optional<std::string>(std::function<void()> on_end)> start_service_elevated =
        [](std::function<void()> on_end) { return sv_app::start_service_elevated(std::move(on_end)); };
    // Starts a program in a console window of its own, not waited for.
    std::function<std::optional<sv_platform::ProcessFailure>(const std::vector<std::string>&, const std::string&)>
        start_in_console = [](const std::vector<std::string>& argv, const std::string& cwd) {
            return sv_platform::start_in_console(argv, cwd);
        };
};

}  // namespace sv_app
