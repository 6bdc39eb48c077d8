// The local server's scheduled task is the systemd unit <task>.service.
#include "platform.hpp"

namespace sv_platform {

std::vector<std::string> run_task_command(const std::string& task) {
    // --no-ask-password: an ordinary user is refused at once instead of being
    // asked on a terminal that nobody watches.
    return {"systemctl", "start", "--no-ask-password", task + ".service"};
}

std::optional<std::string> run_task_elevated(const std::string& task) {
    // pkexec shows the desktop's authentication prompt; a declined prompt is not
    // an error we report, so it is not waited for.
    return start_detached({"pkexec", "systemctl", "start", task + ".service"});
}

}  // namespace sv_platform
