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

using sv_app::json;
using Members = std::vector<std::pair<std::string, json>>;

// What the child tells the parent through shared memory.
struct Progress {
    std::atomic<std::uint64_t> writes{0};  // rewrites completed
    std::atomic<int> writing{0};           // 1 while a rewrite is under way
};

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
                sv_app::rewrite_agent_settings(acfg, b ? AGENT_B : AGENT_A);
            else
                sv_app::write_json(cfg, b ? CFG_B : CFG_A);
            p->writing = 0;
            ++p->writes;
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
    sv_test::TempDir dir;
    const std::string acfg = dir / "에이전트설정.json";
    const std::string cfg = dir / "sv_config.json";

    // Both contents of each file, as the program itself writes them.
    sv_test::write_file(acfg, sv_app::to_json_text(agent_start()));
    sv_app::rewrite_agent_settings(acfg, AGENT_B);
    const std::string agent_b = sv_test::read_file(acfg);
    sv_app::rewrite_agent_settings(acfg, AGENT_A);
    const std::string agent_a = sv_test::read_file(acfg);
    sv_app::write_json(cfg, CFG_A);
    const std::string cfg_a = sv_test::read_file(cfg);
    const std::string cfg_b = sv_app::to_json_text(CFG_B);
    ASSERT_NE(agent_a, agent_b);
    ASSERT_NE(cfg_a, cfg_b);

    void* shared = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* progress = new (shared) Progress;

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_us(0, 5000);

    int mid_write = 0;
    std::size_t leftovers = 0;
    for (int kill_no = 1; kill_no <= kKills; ++kill_no) {
        progress->writing = 0;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) rewrite_forever(acfg, cfg, progress);

        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended by itself, status " << status;
        mid_write += progress->writing.load();

        const std::string a = sv_test::read_file(acfg);
        const std::string c = sv_test::read_file(cfg);
        ASSERT_TRUE(a == agent_a || a == agent_b) << "kill " << kill_no << ": agent settings of " << a.size()
                                                  << " bytes are neither content";
        ASSERT_TRUE(c == cfg_a || c == cfg_b) << "kill " << kill_no << ": server configuration of " << c.size()
                                              << " bytes is neither content";
        // A kill may leave the one temporary file it interrupted, never more.
        leftovers = temporaries(dir.path()).size();
        ASSERT_LE(leftovers, static_cast<std::size_t>(kill_no));
    }

    // The kills really fell inside rewrites, not only between them.
    EXPECT_GT(progress->writes.load(), static_cast<std::uint64_t>(kKills));
    EXPECT_GT(mid_write, kKills / 3);
    RecordProperty("kills_inside_a_rewrite", mid_write);
    RecordProperty("temporary_files_left", static_cast<int>(leftovers));
    std::printf("%d kills, %d inside a rewrite, %llu rewrites completed, %zu temporary files left behind\n", kKills,
                mid_write, static_cast<unsigned long long>(progress->writes.load()), leftovers);
    munmap(shared, sizeof(Progress));
}

}  // namespace
