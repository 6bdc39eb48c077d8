// The scheduled task that starts the local server, and its records.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace sv::platform {

// Asks the task scheduler to run task `task` now, without any prompt, waiting at
// most `timeout_secs` for the answer. The outcome is not reported: an ordinary
// user is refused, and the scheduler starts the task again by itself later.
void start_task(const std::string& task, double timeout_secs);

// Why an elevated start could not even be asked for.
enum class ElevationFailure {
    unavailable,  // this PC has nothing that asks for administrator rights
    not_started,  // it is there but could not be started
};

// Asks, with administrator rights (the desktop's own prompt), to run task `task`
// now. Not waited for, so a declined prompt is no failure; a kind only when the
// request could not be made. Otherwise `on_end` runs (on another thread) once
// the prompt and what it started are over.
std::optional<ElevationFailure> start_task_elevated(const std::string& task, std::function<void()> on_end = {});

// Records that the local server's role could not start, with `text`, where the
// system keeps such records for the service it runs: the Application event
// log on Windows (what the task scheduler starts has no console to show its
// standard error); on Linux the service's standard error is its journal, and
// nothing more is done.
void report_service_failure(const std::string& text);

// The step of the installation that makes the task start the local server at
// every boot, as the user is told to run it with administrator rights: a
// command, or a file of the installation folder.
std::string service_install_step();

}  // namespace sv::platform
