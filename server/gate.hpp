// The HTTP server with a gate in front of its request handling.
//
// The HTTP library gives every connection a worker thread from the moment it is
// accepted until it closes, so a few dozen slow or silent connections hold every
// worker and nothing else is answered. Here the library only accepts: each
// connection then waits in the gate, on one thread with no worker, until its
// whole request (head and a Content-Length body) has arrived, and only a complete
// request goes to a worker. Between requests of a kept-alive connection it waits
// in the gate again.
//
// The gate closes a connection whose request is not complete within the deadline
// (counted from its opening or from the previous answer), keeps at most a few
// waiting connections per peer address (a new one pushes out that peer's oldest,
// so a peer that floods the server only ever crowds out itself, and a request sent
// at once still gets in), and holds no more connections in all than the open-file
// limit leaves room for (beyond that, the peer with most waiting connections loses
// its oldest).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <httplib.h>

namespace sv::local {

struct GateLimits {
    // A whole request, from the connection's opening or the previous answer.
    std::chrono::milliseconds request_deadline{3000};
    // Reading the rest of a request or writing an answer, once a worker has it.
    std::chrono::milliseconds io_timeout{3000};
    std::size_t waiting_per_peer = 32;
    // Every connection held, waiting or being answered; 0: from the open-file limit.
    std::size_t total = 0;
    std::size_t workers = 8;
    std::size_t head_max = 16 * 1024;
    std::size_t body_max = 64 * 1024;
    // Requests on one connection before it is closed.
    int requests_per_connection = 100;
};

class GatedServer : public httplib::Server {
public:
    explicit GatedServer(GateLimits limits = {});
    ~GatedServer() override;
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

    // After bind_to_port: starts the gate's threads. Throws Failure.
    void open_gate();
    // After open_gate: accepts and serves until stop(); false when accepting
    // failed. The gate and its workers are stopped when it returns.
    bool run();

    // What a refusal by the gate itself carries besides its status line and text.
    void set_refusal_headers(httplib::Headers headers);

    class Gate;

private:
    friend class Gate;
    // The library calls this with each accepted connection; the connection is the
    // gate's from then on.
    bool process_and_close_socket(socket_t sock) override;
    bool answer(httplib::Stream& strm, bool close_connection, bool& connection_closed);

    std::unique_ptr<Gate> gate_;
};

}  // namespace sv::local
