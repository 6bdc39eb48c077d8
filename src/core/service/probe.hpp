// Asking whether the local server answers, waiting for it, and nudging its task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "names.hpp"

namespace sv::core {

// True only when GET url + "/health" ends in a final 200.
bool healthy(const std::string& url, double timeout = names::HEALTH_PROBE_SECS);

// Probes every 2 seconds until `secs` seconds have passed; true as soon as one succeeds.
bool wait_healthy(const std::string& url, int secs);

// Runs a program (no shell), at most `timeout` seconds: (status, output).
std::pair<int, std::string> run(const std::vector<std::string>& cmd, double timeout = names::RUN_SECS);

// Asks the task scheduler to run the local server's task now; the outcome is not reported.
void kick_service();

// Asks, with administrator rights, to run the task; the error's text when the
// request could not be made. `on_end` runs once the prompt and what it started
// are over (on another thread).
std::optional<std::string> start_service_elevated(std::function<void()> on_end = {});

}  // namespace sv::core
