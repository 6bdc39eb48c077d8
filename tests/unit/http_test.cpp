// The one HTTP GET: final status or the kind of failure, against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env_var.hpp"
#include "http.hpp"
#include "http_fixture.hpp"

namespace sv::platform {
// Names in a failed expectation instead of the enumerator's bytes.
void PrintTo(HttpFailure kind, std::ostream* os) {
    static const char* const names[] = {"none",      "refused", "timeout",   "no_host", "bad_address", "tls",
                                        "redirects", "nothing", "bad_reply", "dropped", "other"};
    const auto i = static_cast<std::size_t>(kind);
    *os << (i < std::size(names) ? names[i] : "?");
}
}  // namespace sv::platform

namespace {

using namespace std::chrono_literals;
using sv::platform::http_get;
using sv::platform::HttpFailure;
using sv::test::HttpServer;
using sv::test::RawConn;
using sv::test::RawServer;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// /status/<n> answers n; /hops/<n> redirects to /hops/<n-1>, /hops/0 answers 200.
void routes(sv::test::Routes& s) {
    s.Get(R"(/status/(\d+))", [](const sv::test::Request& req, sv::test::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("body", "text/plain");
    });
    s.Get(R"(/hops/(\d+))", [](const sv::test::Request& req, sv::test::Response& res) {
        const int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.status = 200;
            return;
        }
        res.set_redirect("/hops/" + std::to_string(n - 1), 302);
    });
}

std::string code_name(const testing::TestParamInfo<int>& info) { return std::to_string(info.param); }

class FinalStatus : public testing::TestWithParam<int> {};

TEST_P(FinalStatus, ReturnsTheFinalStatus) {
    HttpServer srv(routes);
    const auto r = http_get(srv.url("/status/" + std::to_string(GetParam())), 3.0);
    EXPECT_EQ(r.status, GetParam());
    EXPECT_EQ(r.failure, HttpFailure::none);
}

INSTANTIATE_TEST_SUITE_P(HttpGet, FinalStatus, testing::Values(200, 204, 404, 500, 503), code_name);

class RedirectWithoutALocation : public testing::TestWithParam<int> {};

TEST_P(RedirectWithoutALocation, RedirectWithoutALocationIsTheFinalAnswer) {
    HttpServer srv(routes);
    const auto r = http_get(srv.url("/status/" + std::to_string(GetParam())), 3.0);
    EXPECT_EQ(r.status, GetParam());
    EXPECT_EQ(r.failure, HttpFailure::none);
}

INSTANTIATE_TEST_SUITE_P(HttpGet, RedirectWithoutALocation, testing::Values(301, 302, 307), code_name);

TEST(HttpGet, FollowsUpToTenRedirects) {
    HttpServer srv(routes);
    EXPECT_EQ(http_get(srv.url("/hops/1"), 3.0).status, 200);
    EXPECT_EQ(http_get(srv.url("/hops/10"), 3.0).status, 200);

    const auto r = http_get(srv.url("/hops/11"), 3.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failure, HttpFailure::redirects);
}

TEST(HttpGet, SkipsInterimResponses) {
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.send("HTTP/1.1 100 Continue\r\n\r\n" + sv::test::response(200));
    });
    EXPECT_EQ(http_get(srv.url("/"), 3.0).status, 200);
}

TEST(HttpGet, DoesNotWaitForTheBody) {
    // Promises a large body and never sends it: reading it would end in a time-out.
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
        c.hold();
    });
    const auto r = http_get(srv.url("/"), 1.0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.failure, HttpFailure::none);
}

TEST(HttpGet, ServerThatNeverAnswersTimesOut) {
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.hold();
    });
    const auto t0 = Clock::now();
    const auto r = http_get(srv.url("/"), 1.0);
    const double took = seconds_since(t0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failure, HttpFailure::timeout);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);  // about the time-out, with curl's one-second granularity
}

TEST(HttpGet, SilenceAfterPartOfTheHeadersTimesOut) {
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.send("HTTP/1.1 200 OK\r\nContent-");
        c.hold();
    });
    const auto t0 = Clock::now();
    const auto r = http_get(srv.url("/"), 1.0);
    EXPECT_EQ(r.failure, HttpFailure::timeout);
    EXPECT_LT(seconds_since(t0), 3.0);
}

TEST(HttpGet, TheLimitIsPerWaitNotForTheWholeAnswer) {
    // Each wait stays under the one-second limit; the whole answer takes longer.
    const std::string answer = sv::test::response(200);
    RawServer late([](RawConn& c) {
        c.read_head();
        c.pause(400ms);
        c.send(sv::test::response(200));
    });
    RawServer trickling([&answer](RawConn& c) {
        c.read_head();
        c.trickle(answer, answer.size() / 6 + 1, 350ms);
    });
    EXPECT_EQ(http_get(late.url("/"), 1.0).status, 200);
    const auto t0 = Clock::now();
    EXPECT_EQ(http_get(trickling.url("/"), 1.0).status, 200);
    EXPECT_GT(seconds_since(t0), 1.5);  // the scenario really outlasted the limit
}

TEST(HttpGet, RedirectWhoseBodyNeverComesTimesOut) {
    // curl reads a redirect's body to keep the connection: that wait is bounded too.
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 1000\r\n\r\n");
        c.hold();
    });
    const auto t0 = Clock::now();
    const auto r = http_get(srv.url("/"), 1.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failure, HttpFailure::timeout);
    EXPECT_LT(seconds_since(t0), 3.0);
}

TEST(HttpGet, ClosedPortIsARefusedConnection) {
    RawServer bound_only([](RawConn&) {}, false);
    const auto r = http_get(bound_only.url("/"), 3.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failure, HttpFailure::refused);
}

TEST(HttpGet, UnusableAddresses) {
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.send(sv::test::response(200));
    });
    const std::string port = std::to_string(srv.port());
    for (const std::string& url : {std::string(""), std::string("/health"), std::string("127.0.0.1:") + port,
                                  std::string("http://"), std::string("ftp://127.0.0.1:") + port + "/",
                                  std::string("file:///etc/hostname"), std::string("http://127.0.0.1:99999/"),
                                  // No host between "//" and the path: not the host the path happens to name.
                                  std::string("http:///127.0.0.1:") + port + "/health",
                                  std::string("http:////127.0.0.1:") + port + "/",
                                  std::string("http://:") + port + "/", std::string("http://@/127.0.0.1:") + port}) {
        const auto r = http_get(url, 1.0);
        EXPECT_EQ(r.status, 0) << url;
        EXPECT_EQ(r.failure, HttpFailure::bad_address) << url;
    }
    EXPECT_EQ(srv.connections(), 0);
}

TEST(HttpGet, RedirectToAnotherSchemeIsNotFollowed) {
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.send(sv::test::response(302, "Location: file:///etc/hostname\r\n"));
    });
    const auto r = http_get(srv.url("/"), 1.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failure, HttpFailure::bad_address);
}

struct Broken {
    const char* name;
    std::string reply;  // sent after the request head, then the connection closes
    HttpFailure failure;
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

class BrokenReply : public testing::TestWithParam<Broken> {};

TEST_P(BrokenReply, BrokenReplies) {
    const Broken& c = GetParam();
    RawServer srv([&c](RawConn& conn) {
        conn.read_head();
        conn.send(c.reply);
    });
    const auto r = http_get(srv.url("/"), 1.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failure, c.failure);
}

INSTANTIATE_TEST_SUITE_P(HttpGet, BrokenReply,
                         testing::Values(Broken{"ClosesWithoutAWord", "", HttpFailure::nothing},
                                         Broken{"NoStatusLine", "hello there\r\n\r\n", HttpFailure::bad_reply},
                                         Broken{"BadStatusLine", "HTTP/1.1 abc\r\n\r\n", HttpFailure::bad_reply}),
                         [](const testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

TEST(HttpGet, HttpsToAPlainServerIsATlsFailure) {
    RawServer srv([](RawConn& c) {
        c.read_head(200ms);  // a TLS greeting has no blank line
        c.send(sv::test::response(400));
    });
    const auto r = http_get("https://127.0.0.1:" + std::to_string(srv.port()) + "/", 2.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.failure, HttpFailure::tls);
}

using sv::test::EnvVar;

TEST(HttpGet, NeverGoesThroughAProxy) {
    RawServer proxy([](RawConn& c) {
        c.read_head();
        c.send(sv::test::response(502));
    });
    RawServer target([](RawConn& c) {
        c.read_head();
        c.send(sv::test::response(200));
    });
    EnvVar a("http_proxy", proxy.base());
    EnvVar b("HTTPS_PROXY", proxy.base());
    EnvVar c("ALL_PROXY", proxy.base());
    EnvVar d("no_proxy", "");
    EnvVar e("NO_PROXY", "");
    EXPECT_EQ(http_get(target.url("/x"), 3.0).status, 200);
    EXPECT_EQ(proxy.connections(), 0);
}

TEST(HttpGet, SendsAGetForThePathGiven) {
    RawServer srv([](RawConn& c) {
        c.read_head();
        c.send(sv::test::response(200));
    });
    ASSERT_EQ(http_get(srv.url("/health"), 3.0).status, 200);
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0], "GET /health HTTP/1.1");
}

TEST(HttpGet, WorksFromSeveralThreadsAtOnce) {
    HttpServer srv(routes);
    std::vector<long> got(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = http_get(srv.url(i % 2 ? "/status/404" : "/hops/2"), 3.0).status; });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? 404 : 200) << i;
}

}  // namespace
