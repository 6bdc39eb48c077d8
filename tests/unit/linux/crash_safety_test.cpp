// Killing the process while it rewrites the installation files: a file must
// always hold either its old or its new content, whole, never a mix or nothing.
//
// A child process (fork) rewrites the agent settings (rewrite_agent_settings)
// and the server configuration (write_json) in a loop, each alternating between
// two contents A and B; the parent kills it with SIGKILL after a random few
// milliseconds, hundreds of times, and looks at both files after every kill.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "state.hpp"
#include "tempdir.hpp"

namespace {

using sv::core::json;
using Members = std::vector<std::pair<std::string, json>>;

// What the child tells the parent through shared memory.
struct Progress {
    std::atomic<std::uint64_t> writes{0};     // rewrites completed
    std::atomic<int> writing{0};              // 1 while a rewrite is under way
    std::atomic<std::int64_t> first_done{0};  // steady clock (ns) when the first one completed
};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const Members AGENT_A = {{"clinic_code", "SEOUL01"}, {"central_url", "http://192.168.0.10:8100"}, {"client_only", true}};
const Members AGENT_B = {{"clinic_code", "BUSAN0002"}, {"central_url", "https://10.20.30.40:9100"}, {"client_only", true}};

// Another program's members come first and must survive every rewrite; a long
// one makes each write take long enough for kills to land inside it.
json agent_start() {
    json j = json::object();
    std::string notes;
    for (int i = 0; i < 300; ++i) notes += "보드 메모 " + std::to_string(i) + "; ";
    j["board_notes"] = notes;
    j["agent_poll_secs"] = 30;
    return j;
}

json server_config(const std::string& code, const std::string& name, long long port, bool lan) {
    return json{{"clinic_code", code}, {"clinic_name", name}, {"port", port}, {"lan", lan},
                {"central_url", "https://central.selvarin.example"}};
}

const json CFG_A = server_config("SEOUL01", std::string(3000, 'a') + " 서울치과", 8100, true);
const json CFG_B = server_config("BUSAN0002", std::string(5000, 'b') + " 부산치과의원", 9100, false);

// The child's loop: agent settings and server configuration in turn, each
// alternating between its two contents, until it is killed.
[[noreturn]] void rewrite_forever(const std::string& acfg, const std::string& cfg, Progress* p) {
    try {
        for (std::uint64_t i = 0;; ++i) {
            const bool b = (i / 2) % 2 == 0;
            p->writing = 1;
            if (i % 2 == 0)
                sv::core::rewrite_agent_settings(acfg, b ? AGENT_B : AGENT_A);
            else
                sv::core::write_json(cfg, b ? CFG_B : CFG_A);
            p->writing = 0;
            if (++p->writes == 1) p->first_done = now_ns();
        }
    } catch (...) {
        _exit(3);
    }
}

std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename();
        if (n.rfind(".sv-tmp-", 0) == 0) names.push_back(n);
    }
    return names;
}

TEST(CrashSafety, KilledWhileRewritingEachFileIsTheOldOrTheNewWhole) {
    constexpr int kKills = 300;
    sv::test::TempDir dir;
    const std::string acfg = dir / "에이전트설정.json";
    const std::string cfg = dir / "sv_config.json";

    // Both contents of each file, as the program itself writes them.
    sv::test::write_file(acfg, sv::core::to_json_text(agent_start()));
    sv::core::rewrite_agent_settings(acfg, AGENT_B);
    const std::string agent_b = sv::test::read_file(acfg);
    sv::core::rewrite_agent_settings(acfg, AGENT_A);
    const std::string agent_a = sv::test::read_file(acfg);
    sv::core::write_json(cfg, CFG_A);
    const std::string cfg_a = sv::test::read_file(cfg);
    const std::string cfg_b = sv::core::to_json_text(CFG_B);
    ASSERT_NE(agent_a, agent_b);
    ASSERT_NE(cfg_a, cfg_b);

    void* shared = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* progress = new (shared) Progress;

    // Starts a child, lets it rewrite for `us` microseconds and kills it:
    // whether the kill fell inside a rewrite, and when the child started.
    auto run_and_kill = [&](int us) {
        progress->writing = 0;
        progress->writes = 0;
        progress->first_done = 0;
        const std::int64_t started = now_ns();
        const pid_t pid = fork();
        if (pid == 0) rewrite_forever(acfg, cfg, progress);
        if (pid < 0) {  // never kill(-1, ...)
            ADD_FAILURE() << "fork failed";
            return std::pair{false, started};
        }
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        EXPECT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended by itself, status " << status;
        return std::pair{progress->writing.load() == 1, started};
    };

    // Random moments over a span that covers the child's start and a few
    // rewrites, however fast this build and machine are (sanitizers slow it).
    // A loaded machine may need longer than usual for the first rewrite: the
    // calibration run is lengthened until one completes.
    std::int64_t started = 0;
    int calibration_us = 0;
    std::uint64_t calibration_writes = 0;
    for (int us : {300'000, 1'000'000, 3'000'000, 10'000'000}) {
        started = run_and_kill(us).second;
        calibration_us = us;
        calibration_writes = progress->writes.load();
        if (calibration_writes > 0 || HasFailure()) break;
    }
    ASSERT_GT(calibration_writes, 0u) << "not one rewrite completed in " << calibration_us / 1000 << " ms";
    const std::int64_t first_us = (progress->first_done.load() - started) / 1000;
    const std::int64_t each_us = calibration_us / static_cast<std::int64_t>(calibration_writes);
    const int span_us = static_cast<int>(std::clamp<std::int64_t>(first_us + 4 * each_us, 5'000, 60'000));
    ASSERT_TRUE(sv::test::read_file(acfg) == agent_a || sv::test::read_file(acfg) == agent_b);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kills within " + std::to_string(span_us) + " us");
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_us(0, span_us);

    int mid_write = 0;
    std::size_t leftovers = temporaries(dir.path()).size();
    const std::size_t leftovers_before = leftovers;
    bool seen_a = false, seen_b = false, seen_cfg_a = false, seen_cfg_b = false;
    for (int kill_no = 1; kill_no <= kKills; ++kill_no) {
        mid_write += run_and_kill(delay_us(rng)).first;
        if (HasFailure()) return;

        const std::string a = sv::test::read_file(acfg);
        const std::string c = sv::test::read_file(cfg);
        ASSERT_TRUE(a == agent_a || a == agent_b) << "kill " << kill_no << ": agent settings of " << a.size()
                                                  << " bytes are neither content";
        ASSERT_TRUE(c == cfg_a || c == cfg_b) << "kill " << kill_no << ": server configuration of " << c.size()
                                              << " bytes is neither content";
        seen_a = seen_a || a == agent_a;
        seen_b = seen_b || a == agent_b;
        seen_cfg_a = seen_cfg_a || c == cfg_a;
        seen_cfg_b = seen_cfg_b || c == cfg_b;
        // A kill may leave the one temporary file it interrupted, never more.
        const std::size_t now = temporaries(dir.path()).size();
        ASSERT_LE(now, leftovers + 1) << "kill " << kill_no;
        leftovers = now;
    }

    // The kills fell inside rewrites, and rewrites completed in between: both
    // contents of each file turned up.
    EXPECT_GT(mid_write, kKills / 3);
    EXPECT_TRUE(seen_a && seen_b && seen_cfg_a && seen_cfg_b);
    RecordProperty("kills_inside_a_rewrite", mid_write);
    RecordProperty("temporary_files_left", static_cast<int>(leftovers - leftovers_before));
    std::printf("%d kills within %d us, %d inside a rewrite, %zu temporary files left behind\n", kKills, span_us,
                mid_write, leftovers - leftovers_before);
    munmap(shared, sizeof(Progress));
}

}  // namespace
