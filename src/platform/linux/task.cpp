// The local server's scheduled task is the systemd unit <task>.service, which
// `selvarin-install-service` enables.
#include "process.hpp"
#include "task.hpp"

namespace sv::platform {

void start_task(const std::string& task, double timeout_secs) {
    // --no-ask-password: an ordinary user is refused at once instead of being
    // asked on a terminal that nobody watches.
    (void)run_hidden({"systemctl", "start", "--no-ask-password", task + ".service"}, timeout_secs);
}

std::optional<ElevationFailure> start_task_elevated(const std::string& task, std::function<void()> on_end) {
    // pkexec shows the desktop's authentication prompt; a declined prompt is not
    // an error we report, so it is not waited for. It ends when the prompt is
    // answered (and the start is done), which is when `on_end` runs.
    const auto failure = start_detached({"pkexec", "systemctl", "start", task + ".service"}, "", std::move(on_end));
    if (!failure) return std::nullopt;
    // Not on PATH: polkit is not installed here.
    if (failure->error == std::errc::no_such_file_or_directory) return ElevationFailure::unavailable;
    return ElevationFailure::not_started;
}

void report_service_failure(const std::string&) {
    // The unit's standard error is its journal (journalctl -u Selvarin-Server).
}

std::string service_install_step() {
    // The packaged script (in /usr/sbin), which enables and starts the unit.
    return "sudo selvarin-install-service";
}

}  // namespace sv::platform
