#include "probe.hpp"

#include <chrono>
#include <thread>

#include "http.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "sv_text.hpp"
#include "task.hpp"
#include "texts.hpp"

namespace sv::core {

bool healthy(const std::string& url, double timeout) {
    // An empty address gives "/health", which http_get refuses as unusable.
    const std::string target = sv::text::rstrip_slashes(url) + names::HEALTH_PATH;
    return sv::platform::http_get(target, timeout).status == 200;
}

bool wait_healthy(const std::string& url, int secs) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Checked only before each probe: the wait may run past `secs` by one probe
    // and one pause.
    while (Clock::now() - start < std::chrono::seconds(secs)) {
        if (healthy(url)) return true;
        std::this_thread::sleep_for(names::HEALTH_POLL_GAP);
    }
    return false;
}

std::pair<int, std::string> run(const std::vector<std::string>& cmd, double timeout) {
    auto r = sv::platform::run_hidden(cmd, timeout);
    if (r.failure.kind == sv::platform::RunFailure::none) return {r.status, std::move(r.output)};
    // What the program wrote, if anything, then why it did not end by itself.
    std::string text = std::move(r.output);
    if (!text.empty() && text.back() != '\n') text += '\n';
    return {1, text + texts::process_failure(r.failure)};
}

void kick_service() {
    // Refused for an ordinary user; the scheduler restarts the server later anyway.
    sv::platform::start_task(names::TASK, names::TASK_START_SECS);
}

std::optional<std::string> start_service_elevated(std::function<void()> on_end) {
    if (const auto failure = sv::platform::start_task_elevated(names::TASK, std::move(on_end)))
        return texts::elevation_failure(*failure);
    return std::nullopt;
}

}  // namespace sv::core
