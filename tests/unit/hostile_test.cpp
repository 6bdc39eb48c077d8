// Servers that misbehave on purpose, on 127.0.0.1: the one HTTP GET behind the
// health probe and the client set-up's address check must end within a known
// bound, give a failure (never a crash) and keep memory flat.
//
// Bounds, for a per-wait limit T (the probe passes 3 s, the client check 8 s):
// - no answer, or silence inside the headers: about T, plus up to a second of
//   curl's granularity;
// - a redirect loop: at most 11 requests (the first and 10 redirects), each
//   with its own waits, so 11 x (connect + T) at worst;
// - a body of any size: not read, so it costs nothing after the headers;
// - garbage or a reset: as soon as it arrives;
// - headers trickled byte by byte: about T, since only complete header lines
//   count as progress;
// - headers trickled line by line inside T: about 5 x T, the deadline of the
//   whole request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include "elevation.hpp"
#include "http.hpp"
#include "http_fixture.hpp"
#include "probe.hpp"
#include "setup.hpp"
#include "tempdir.hpp"
#include "texts.hpp"

namespace sv::platform {
// A failed expectation names the kind by its Korean short name.
void PrintTo(HttpFailure kind, std::ostream* os) { *os << '"' << sv::core::texts::http_failure(kind) << '"'; }
}  // namespace sv::platform

namespace {

using namespace std::chrono_literals;
using sv::platform::HttpFailure;
using sv::test::RawConn;
using sv::test::RawServer;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident memory of this process in kB (VmRSS).
long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Makes the close that follows the script a reset instead of an orderly end.
void reset(RawConn& c) { c.reset_on_close(); }

constexpr std::size_t kHugeBody = 100u << 20;  // 100 MB

// What the huge body's server has sent so far.
std::atomic<std::size_t> huge_body_sent{0};

struct Case {
    const char* name;  // the case's name in the test's name
    RawServer::Script script;
    double limit;         // per-wait limit passed to the call
    long status;          // expected final status, 0 for a failure
    std::optional<HttpFailure> failure;  // expected kind (none with a status); nullopt: any failure
    double bound;         // seconds the call may take at most
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> all_cases() {
    return {
        {"EndlessRedirectLoop",
         [](RawConn& c) {
             c.read_head();
             c.send(sv::test::response(302, "Location: /health\r\n"));
         },
         1.0, 0, HttpFailure::redirects, 3.0},
        // Each hop just inside the limit.
        {"SlowEndlessRedirectLoop",
         [](RawConn& c) {
             c.read_head();
             c.pause(150ms);
             c.send(sv::test::response(307, "Location: /again\r\n"));
         },
         0.5, 0, HttpFailure::redirects, 11 * (0.5 + 0.15) + 1.0},
        {"HundredMegabyteBodyAfterA200",
         [](RawConn& c) {
             c.read_head();
             if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHugeBody) + "\r\n\r\n")) return;
             const std::string chunk(1 << 20, 'x');
             for (std::size_t sent = 0; sent < kHugeBody; sent += chunk.size()) {
                 if (!c.send(chunk)) return;
                 huge_body_sent += chunk.size();
             }
         },
         1.0, 200, HttpFailure::none, 2.0},
        {"EndlessChunkedBodyAfterA200",
         [](RawConn& c) {
             c.read_head();
             if (!c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
             const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
             while (c.send(chunk)) {
             }
         },
         1.0, 200, HttpFailure::none, 2.0},
        {"GarbageStatusLine",
         [](RawConn& c) {
             c.read_head();
             c.send("HTTP/1.1 2OO 0K\r\nContent-Length: 0\r\n\r\n");
         },
         1.0, 0, HttpFailure::bad_reply, 2.0},
        {"BinaryGarbageInsteadOfAResponse",
         [](RawConn& c) {
             c.read_head();
             std::string junk(4096, '\0');
             for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
             c.send(junk);
         },
         1.0, 0, HttpFailure::bad_reply, 2.0},
        {"StatusNumberFarOutOfRange",
         [](RawConn& c) {
             c.read_head();
             c.send("HTTP/1.1 99999999999999999999 OK\r\nContent-Length: 0\r\n\r\n");
         },
         1.0, 0, HttpFailure::bad_reply, 2.0},
        {"OneHeaderLineOf1MB",
         [](RawConn& c) {
             c.read_head();
             c.send("HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n");
         },
         1.0, 0, std::nullopt, 2.0},
        {"ResetInTheMiddleOfTheHeaders",
         [](RawConn& c) {
             c.read_head();
             c.send("HTTP/1.1 200 OK\r\nContent-Type: te");
             c.pause(50ms);
             reset(c);
         },
         1.0, 0, HttpFailure::dropped, 2.0},
        {"ResetBeforeAnythingIsSent",
         [](RawConn& c) {
             c.read_head();
             reset(c);
         },
         1.0, 0, HttpFailure::dropped, 2.0},
    };
}

template <class Keep>
std::vector<Case> cases_where(Keep keep) {
    std::vector<Case> out;
    for (auto& c : all_cases())
        if (keep(c)) out.push_back(std::move(c));
    return out;
}

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

class HostileCall : public testing::TestWithParam<Case> {};

TEST_P(HostileCall, EveryCallEndsWithinItsBoundWithAFailureOrTheStatus) {
    const Case& c = GetParam();
    huge_body_sent = 0;
    {
        RawServer srv(c.script);
        const long before = rss_kb();
        const auto t0 = Clock::now();
        const auto got = sv::platform::http_get(srv.url("/health"), c.limit);
        const double took = seconds_since(t0);
        EXPECT_LT(took, c.bound);
        EXPECT_EQ(got.status, c.status);
        if (c.failure) {
            EXPECT_EQ(got.failure, *c.failure);
        } else {
            EXPECT_NE(got.failure, HttpFailure::none);
        }
        // Nothing of the answer is kept: a loose bound for allocator noise.
        EXPECT_LT(rss_kb() - before, 20 * 1024) << "kB";

        const auto t1 = Clock::now();
        EXPECT_EQ(sv::core::healthy(srv.base(), c.limit), c.status == 200);
        EXPECT_LT(seconds_since(t1), c.bound);
    }
    // The 100 MB were offered, not taken: only what the socket buffers held left the server.
    EXPECT_LT(huge_body_sent.load(), 40u << 20);
}

INSTANTIATE_TEST_SUITE_P(HostileServer, HostileCall, testing::ValuesIn(all_cases()), case_name);

// The servers that make a call fail at once.
class HostileClientCheck : public testing::TestWithParam<Case> {};

TEST_P(HostileClientCheck, ClientCheckGivesTheConnectionMessageAndWritesNothing) {
    // The check's own 8-second limit never comes into play: each of these ends at once.
    // The short name the user reads for each kind these servers bring about.
    const std::map<HttpFailure, std::string> shown = {
        {HttpFailure::redirects, "리디렉션 과다"},
        {HttpFailure::bad_reply, "잘못된 응답"},
        {HttpFailure::dropped, "연결 끊김"},
    };
    const Case& c = GetParam();
    RawServer srv(c.script);
    sv::test::TempDir base;
    const auto t0 = Clock::now();
    const auto r = sv::core::result_object(sv::core::setup::setup_client(srv.base(), "seoul01", base.path(), false));
    EXPECT_LT(seconds_since(t0), c.bound);
    EXPECT_EQ(r["ok"], false);
    const std::string why = c.failure ? shown.at(*c.failure) + ")" : "";
    EXPECT_EQ(r["msg"].get<std::string>().rfind("서버에 연결되지 않습니다(" + why, 0), 0u) << r["msg"];
    EXPECT_FALSE(sv::test::exists(base / "에이전트설정.json"));
}

INSTANTIATE_TEST_SUITE_P(HostileServer, HostileClientCheck,
                         testing::ValuesIn(cases_where([](const Case& c) { return c.status == 0 && c.bound <= 3.0; })),
                         case_name);

// The servers that answer 200 and then keep sending.
class HostileClientCheckOk : public testing::TestWithParam<Case> {};

TEST_P(HostileClientCheckOk, ClientCheckAgainstAHugeBodyAcceptsThe200AtOnce) {
    const Case& c = GetParam();
    RawServer srv(c.script);
    sv::test::TempDir base;
    const long before = rss_kb();
    const auto t0 = Clock::now();
    const auto r = sv::core::result_object(sv::core::setup::setup_client(srv.base(), "seoul01", base.path(), false));
    EXPECT_LT(seconds_since(t0), c.bound);
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_LT(rss_kb() - before, 20 * 1024) << "kB";
}

INSTANTIATE_TEST_SUITE_P(HostileServer, HostileClientCheckOk,
                         testing::ValuesIn(cases_where([](const Case& c) { return c.status == 200; })), case_name);

// Servers that keep the headers coming, each piece well inside the per-wait
// limit, and never finish them. The server stops when it is destroyed, which
// also ends a call that is still waiting, so the test itself always ends.
struct Trickle {
    const char* what;
    std::string head;   // sent first
    std::string piece;  // then again and again
    std::chrono::milliseconds gap;
};

void expect_trickle_ends(const Trickle& t, double limit, double bound) {
    SCOPED_TRACE(t.what);
    auto srv = std::make_unique<RawServer>([&t](RawConn& c) {
        c.read_head();
        if (!c.send(t.head)) return;
        while (c.send(t.piece) && c.pause(t.gap)) {
        }
    });
    const std::string url = srv->url("/health");
    const auto t0 = Clock::now();
    auto call = std::async(std::launch::async, [&] { return sv::platform::http_get(url, limit); });
    const bool ended = call.wait_for(std::chrono::duration<double>(bound)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting after " << seconds_since(t0) << " s";
    srv.reset();
    const auto got = call.get();
    EXPECT_EQ(got.status, 0);
    if (ended) {
        EXPECT_EQ(got.failure, HttpFailure::timeout);
    }
}

TEST(HostileServer, HeaderTrickledByteByByteEndsAboutTheLimit) {
    // Single bytes never complete a header line, and only complete lines count
    // as progress while the headers are awaited: the wait ends at the limit.
    expect_trickle_ends({"a byte every 0.5 s", "HTTP/1.1 200 OK\r\n", "a", 500ms}, 1.0, 1.0 + 2.0);
}

// Whole header lines (or interim answers), each inside the per-wait limit, are
// progress for every per-wait limit: only the deadline of the whole request,
// 5 x the per-wait limit, ends the call while the server goes on.
class EndlessHeaders : public testing::TestWithParam<Trickle> {};

void PrintTo(const Trickle& t, std::ostream* os) { *os << t.what; }

TEST_P(EndlessHeaders, EndlessHeadersEndWithinAnOverallDeadline) { expect_trickle_ends(GetParam(), 1.0, 5 * 1.0 + 2.0); }

INSTANTIATE_TEST_SUITE_P(
    HostileServer, EndlessHeaders,
    testing::Values(Trickle{"AHeaderLineEveryHalfSecond", "HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n", 500ms},
                    Trickle{"AnInterimAnswerEveryHalfSecond", "HTTP/1.1 100 Continue\r\n",
                            "\r\nHTTP/1.1 100 Continue\r\n", 500ms}),
    [](const testing::TestParamInfo<Trickle>& info) { return std::string(info.param.what); });

// A reply that stops (an orderly close) after the status line but before the
// blank line ending the headers is no response: a server dying while it
// answers must not count as healthy.
struct CutOff {
    const char* name;
    std::string reply;
};

void PrintTo(const CutOff& c, std::ostream* os) { *os << c.name; }

class CutOffReply : public testing::TestWithParam<CutOff> {};

TEST_P(CutOffReply, ReplyCutOffInsideTheHeadersIsAFailure) {
    const std::string& reply = GetParam().reply;
    RawServer srv([&reply](RawConn& c) {
        c.read_head();
        c.send(reply);
    });
    const auto got = sv::platform::http_get(srv.url("/health"), 1.0);
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.failure, HttpFailure::none);
    EXPECT_FALSE(sv::core::healthy(srv.base(), 1.0));
}

INSTANTIATE_TEST_SUITE_P(HostileServer, CutOffReply,
                         testing::Values(CutOff{"AfterTheStatusLine", "HTTP/1.1 200 OK\r\n"},
                                         CutOff{"AfterAHeaderLine", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"},
                                         CutOff{"InsideAHeaderLine", "HTTP/1.1 200 OK\r\nContent-Ty"},
                                         CutOff{"AfterAnInterimAnswer",
                                                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"}),
                         [](const testing::TestParamInfo<CutOff>& info) { return std::string(info.param.name); });

}  // namespace
