// One HTTP GET, its outcome worded by the core.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <string>

namespace sv::platform {

// What kept a GET from a final response.
enum class HttpFailure {
    none,         // a final response arrived
    refused,      // nothing listens at the address
    timeout,      // a wait (connecting or for a part of the answer) or the whole request took too long
    no_host,      // the host name is not known
    bad_address,  // not an absolute http(s) address with a host, or a redirect to one
    tls,          // the secure connection failed
    redirects,    // more than 10 redirects
    nothing,      // the connection closed before any answer
    bad_reply,    // an answer that is not HTTP, or ends inside its headers
    dropped,      // the connection broke while sending or receiving
    other,
};

// Outcome of one GET. `status` > 0 when a final response arrived (after up to
// 10 redirects); otherwise `failure` says what went wrong.
struct HttpOutcome {
    long status = 0;
    HttpFailure failure = HttpFailure::none;
};

// GET `url`, waiting at most `timeout_secs` to connect and at most that long for
// each part of the answer (per wait, not in total). No proxy, TLS verified,
// body not read.
HttpOutcome http_get(const std::string& url, double timeout_secs);

}  // namespace sv::platform
