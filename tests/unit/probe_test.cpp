// Health probe and waiting for the server, against loopback servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture.hpp"
#include "probe.hpp"

namespace {

using namespace std::chrono_literals;
using sv::core::healthy;
using sv::core::wait_healthy;
using sv::test::HttpServer;
using sv::test::RawConn;
using sv::test::RawServer;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(Healthy, OnlyAFinal200IsHealthy) {
    std::atomic<int> status{200};
    HttpServer srv([&](sv::test::Routes& s) {
        s.Get("/health", [&](const sv::test::Request&, sv::test::Response& r) { r.status = status.load(); });
    });
    for (const auto& [code, want] : {std::pair{200, true}, {204, false}, {404, false}, {500, false}, {503, false}}) {
        status = code;
        EXPECT_EQ(healthy(srv.base()), want) << code;
    }
}

TEST(Healthy, FollowsRedirectsToA200UpToTen) {
    // /health -> /hop/<n> -> ... -> /hop/1 -> /ok, so /hop/<n> gives n+1 redirects.
    std::atomic<int> first_hop{0};
    HttpServer srv([&](sv::test::Routes& s) {
        s.Get("/health", [&](const sv::test::Request&, sv::test::Response& r) {
            const int n = first_hop.load();
            r.set_redirect(n > 0 ? "/hop/" + std::to_string(n) : "/ok", 302);
        });
        s.Get(R"(/hop/(\d+))", [](const sv::test::Request& req, sv::test::Response& r) {
            const int n = std::stoi(req.matches[1]);
            r.set_redirect(n > 1 ? "/hop/" + std::to_string(n - 1) : "/ok", 307);
        });
        s.Get("/ok", [](const sv::test::Request&, sv::test::Response& r) { r.status = 200; });
        s.Get("/missing", [](const sv::test::Request&, sv::test::Response& r) { r.status = 404; });
    });
    first_hop = 0;
    EXPECT_TRUE(healthy(srv.base()));  // one redirect
    first_hop = 9;
    EXPECT_TRUE(healthy(srv.base()));  // ten
    first_hop = 10;
    EXPECT_FALSE(healthy(srv.base()));  // eleven
}

TEST(Healthy, RedirectToAFailingPageIsNotHealthy) {
    HttpServer srv([](sv::test::Routes& s) {
        s.Get("/health", [](const sv::test::Request&, sv::test::Response& r) { r.set_redirect("/gone", 301); });
        s.Get("/gone", [](const sv::test::Request&, sv::test::Response& r) { r.status = 404; });
    });
    EXPECT_FALSE(healthy(srv.base()));
}

TEST(Healthy, TrailingSlashesProbeTheSameAddress) {
    sv::test::Seen paths;
    HttpServer srv([&](sv::test::Routes& s) {
        s.Get(R"(/.*)", [&](const sv::test::Request& req, sv::test::Response& r) {
            paths.add(req.path);
            r.status = req.path == "/health" ? 200 : 404;
        });
    });
    EXPECT_TRUE(healthy(srv.base()));
    EXPECT_TRUE(healthy(srv.base() + "/"));
    EXPECT_TRUE(healthy(srv.base() + "///"));
    EXPECT_EQ(paths.all(), (std::vector<std::string>{"/health", "/health", "/health"}));
}

TEST(Healthy, ServerThatAcceptsAndNeverAnswersIsNotHealthyAfterAboutTheTimeout) {
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.hold();
    });
    const auto t0 = Clock::now();
    EXPECT_FALSE(healthy(srv.base(), 1.0));
    EXPECT_LT(seconds_since(t0), 3.0);
}

TEST(Healthy, SlowButWithinTheLimitIsHealthy) {
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.pause(500ms);
        c.send(sv::test::response(200, "", "ok"));
    });
    EXPECT_TRUE(healthy(srv.base(), 1.5));
}

TEST(Healthy, UnreachableOrUnusableAddressesAreNotHealthy) {
    RawServer closed([](RawConn&) {}, false);
    EXPECT_FALSE(healthy(closed.base()));
    EXPECT_FALSE(healthy(""));
    EXPECT_FALSE(healthy("/"));
    EXPECT_FALSE(healthy("not an address"));
}

TEST(WaitHealthy, ServerComingUpDuringTheWait) {
    RawServer srv(
        [](RawConn& c) {
            c.read_head();
            c.send(sv::test::response(200));
        },
        false);  // refuses connections until listen()
    std::thread later([&] {
        std::this_thread::sleep_for(1s);
        srv.listen();
    });
    const auto t0 = Clock::now();
    const bool ok = wait_healthy(srv.base(), 20);
    const double took = seconds_since(t0);
    later.join();
    EXPECT_TRUE(ok);
    EXPECT_GE(took, 0.9);  // the first probe was refused
    EXPECT_LT(took, 8.0);  // one pause after it came up, not the whole wait
    EXPECT_GE(srv.connections(), 1);
}

TEST(WaitHealthy, NoServerGivesFalseAfterAboutSecs) {
    RawServer closed([](RawConn&) {}, false);
    const auto t0 = Clock::now();
    EXPECT_FALSE(wait_healthy(closed.base(), 3));
    const double took = seconds_since(t0);
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 3.0 + 3.0 + 2.0 + 2.0);  // at most one more probe and pause, plus slack
}

TEST(WaitHealthy, ZeroSecondsDoesNotProbe) {
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.send(sv::test::response(200));
    });
    EXPECT_FALSE(wait_healthy(srv.base(), 0));
    EXPECT_EQ(srv.connections(), 0);
}

}  // namespace
