#include "probe.hpp"

#include <chrono>
#include <thread>

#include "paths.hpp"
#include "platform.hpp"
#include "sv_text.hpp"

namespace sv_app {

bool healthy(const std::string& url, double timeout) {
    // An empty address gives "/health", which http_get refuses as unusable.
    const std::string target = sv_text::rstrip_slashes(url) + "/health";
    return sv_platform::http_get(target, timeout).status == 200;
}

bool wait_healthy(const std::string& url, int secs) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Checked only before each probe: the wait may run past `secs` by one probe
    // and one pause.
    while (Clock::now() - start < std::chrono::seconds(secs)) {
        if (healthy(url)) return true;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    return false;
}

std::pair<int, std::string> run(const std::vector<std::string>& cmd, double timeout) {
    auto r = sv_platform::run_hidden(cmd, timeout);
    return {r.status, std::move(r.output)};
}

void kick_service() {
    // Refused for an ordinary user; the scheduler restarts the server later anyway.
    (void)run(sv_platform::run_task_command(paths().TASK));
}

std::optional<std::string> start_service_elevated() { return sv_platform::run_task_elevated(paths().TASK); }

}  // namespace sv_app
