// healthy() against a live loopback server in the same process: the time of
// each of N probes, as the start flow and the waiting page's routine make them.
//   probe_bench [N]        prints one JSON object (milliseconds)
// Also times probes of a closed port (the waiting page's case), N/10 of them.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "probe.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median = 0, p99 = 0, min = 0, max = 0, mean = 0;
    int failures = 0;
};

// Nearest-rank percentiles over the sorted times.
Figures summarise(std::vector<double> ms, int failures) {
    Figures f;
    f.failures = failures;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    auto rank = [&](double p) {
        std::size_t k = static_cast<std::size_t>(p * ms.size() + 0.999999);
        return ms[std::clamp<std::size_t>(k, 1, ms.size()) - 1];
    };
    f.median = rank(0.5);
    f.p99 = rank(0.99);
    f.min = ms.front();
    f.max = ms.back();
    double sum = 0;
    for (double v : ms) sum += v;
    f.mean = sum / ms.size();
    return f;
}

template <typename Probe>
Figures time_probes(int n, Probe probe) {
    std::vector<double> ms;
    ms.reserve(n);
    int failures = 0;
    for (int k = 0; k < n; ++k) {
        const auto t = Clock::now();
        const bool ok = probe();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (!ok) ++failures;
    }
    return summarise(std::move(ms), failures);
}

// A loopback port that was free a moment ago: bound (not listening), then closed.
int closed_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 9;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 9;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

void print(const char* name, const Figures& f, bool last) {
    std::printf("\"%s\": {\"median\": %.3f, \"p99\": %.3f, \"min\": %.3f, \"max\": %.3f, \"mean\": %.3f, "
                "\"failures\": %d}%s",
                name, f.median, f.p99, f.min, f.max, f.mean, f.failures, last ? "" : ", ");
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

    httplib::Server srv;
    srv.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = srv.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "probe_bench: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::thread server([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    // The first probe also initialises curl; it is reported on its own.
    const auto t = Clock::now();
    const bool first_ok = sv::core::healthy(url);
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    const Figures live = time_probes(n, [&] { return sv::core::healthy(url); });

    // A port nobody listens on: bind one, then close it.
    const int closed_port = closed_loopback_port();
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
    const Figures refused = time_probes(std::max(1, n / 10), [&] { return !sv::core::healthy(closed); });

    srv.stop();
    server.join();

    std::printf("{\"n\": %d, \"first_ms\": %.3f, \"first_ok\": %s, ", n, first_ms, first_ok ? "true" : "false");
    print("live", live, false);
    print("refused", refused, true);
    std::printf("}\n");
    return live.failures == 0 && first_ok ? 0 : 1;
}
