// Many overlapping bridge calls while the after-start routine navigates: every
// call is answered exactly once and the shared state stays whole. Run under the
// thread sanitizer (label tsan) as well as in the plain build.
#include <gtest/gtest.h>

#include "http_fixture.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "base_env.hpp"
#include "fake_window.hpp"
#include "paths.hpp"
#include "state.hpp"
#include "tempdir.hpp"

using namespace sv::core;

[[maybe_unused]] auto* base_env = ::testing::AddGlobalTestEnvironment(new sv::test::BaseEnv);

TEST(BridgeConcurrency, OverlappingCallsWhileTheWindowNavigates) {
    // A server compiled with the test, so the thread sanitizer sees all of it.
    std::atomic<int> probes{0};
    sv::test::RawServer srv([&](sv::test::RawConn& c) {
        c.read_head();
        ++probes;
        c.send(sv::test::response(200));
    });
    const std::string url = srv.url("");

    sv::test::FakeWindow window({});
    Api api;
    api.window = &window;
    api.finish_wait_secs = 3;

    std::atomic<bool> navigating{true};
    std::thread after([&] {
        while (navigating) {
            window.open(url + "/admin/login");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const std::vector<std::string> methods = {"setup_client", "finish", "retry"};
    std::vector<std::shared_ptr<sv::test::FakeReply>> replies;
    std::vector<std::thread> pages;
    std::mutex mu;
    for (int p = 0; p < 4; ++p) {
        pages.emplace_back([&, p] {
            for (int i = 0; i < 15; ++i) {
                auto r = std::make_shared<sv::test::FakeReply>();
                {
                    std::lock_guard<std::mutex> l(mu);
                    replies.push_back(r);
                }
                const std::string& m = methods[(p + i) % methods.size()];
                const std::string arg = m == "setup_client" ? R"({"server":")" + url + R"(/","code":"seoul01"})" : "{}";
                // As the pages would: the set-up page sets up and finishes, the waiting page retries.
                const Document page = m == "retry" ? Document::wait_page : Document::setup_page;
                api.handle({m, arg, "app://local/", page}, r);
            }
        });
    }
    for (auto& t : pages) t.join();
    for (auto& r : replies) ASSERT_TRUE(r->wait(30000));
    navigating = false;
    after.join();

    // Every call is answered once: done, or refused because a call of the same
    // method was still running.
    int done = 0;
    for (auto& r : replies) {
        EXPECT_EQ(r->answers, 1);
        if (r->ok)
            ++done;
        else
            EXPECT_EQ(r->value, "같은 요청을 처리하는 중입니다 — 끝난 뒤 다시 시도하세요");
    }
    EXPECT_GE(done, 3);
    EXPECT_EQ(api.url(), url);
    const json agent = read_json(paths().agent_settings);
    EXPECT_EQ(agent, (json{{"clinic_code", "SEOUL01"}, {"central_url", url}, {"client_only", true}}));
    EXPECT_GT(probes.load(), 0);
}
