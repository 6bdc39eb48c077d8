// One HTTP GET over libcurl: the health probe and the address checks of the
// set-ups only need the final status, never the body. This is the client of
// the console and service roles and the tools; the desktop module has its own
// over libsoup (http_soup.cpp), which WebKitGTK loads anyway.
//
// Time-outs are per wait, not for the whole request:
// - connecting (name look-up, TCP and TLS handshake of each hop) is bounded by
//   CURLOPT_CONNECTTIMEOUT_MS;
// - every later wait (for the response, between its header lines, for the rest
//   of a redirect) is bounded by an idle watchdog in the progress callback: no
//   header line and no byte for the time-out ends the transfer. curl calls it at
//   least about once a second while a transfer is idle, so a wait ends at most
//   about a second after the limit (in practice within milliseconds). curl's
//   low-speed limit cannot do this: it counts body bytes only, so it would cap
//   the whole header phase instead of each wait, and in whole seconds;
// - the whole request is bounded by five times the limit, against servers that
//   trickle an answer forever.
//
// libcurl is loaded at the first GET, not linked: the executable `selvarin`
// also starts the desktop role, which must not have libcurl and what Debian's
// libcurl pulls in (OpenSSL, GnuTLS, p11-kit, libssh2, LDAP: ~5 MiB resident,
// ~25 ms of symbol look-ups) mapped beside WebKit, and the service role never
// makes a GET at all.
#include "http.hpp"

#include <chrono>
#include <cmath>
#include <string_view>
#include <type_traits>

#include <curl/curl.h>
#include <dlfcn.h>

#include "http_common.hpp"

namespace sv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The libcurl functions used here, as found in the library once it is loaded.
struct Curl {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_free) free;
};

// libcurl's soname has been libcurl.so.4 since 2006, for curl 7 and 8 alike.
static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8, "check libcurl's soname");

// nullptr when the library or one of its functions cannot be had: every GET
// then fails as `other`. The library stays loaded for the process.
const Curl* load_curl() {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    bool complete = true;
    const auto get = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        complete = complete && fn;
    };
    static Curl c;
    get(c.global_init, "curl_global_init");
    get(c.easy_init, "curl_easy_init");
    get(c.easy_setopt, "curl_easy_setopt");
    get(c.easy_perform, "curl_easy_perform");
    get(c.easy_cleanup, "curl_easy_cleanup");
    get(c.url, "curl_url");
    get(c.url_set, "curl_url_set");
    get(c.url_get, "curl_url_get");
    get(c.url_cleanup, "curl_url_cleanup");
    get(c.free, "curl_free");
    return complete ? &c : nullptr;
}

// The library, initialised once for the process; nullptr when it cannot be.
const Curl* curl() {
    static const Curl* const c = [] {
        const Curl* loaded = load_curl();
        return loaded && loaded->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? loaded : nullptr;
    }();
    return c;
}

struct Transfer {
    Clock::duration limit{};
    // Armed once the first connection is up (connecting is curl's connect
    // time-out's business) and from then on until the end.
    bool armed = false;
    // A request went out and the headers of its answer are not complete yet.
    bool awaiting_response = false;
    Clock::time_point last_activity{};
    curl_off_t last_dlnow = 0;
    bool watchdog_fired = false;

    long status = 0;           // status line of the response being received
    bool location = false;     // it carries a usable Location header
    long final_status = 0;     // set once the final response's headers are complete
};

bool iequals_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->armed = true;
    t->awaiting_response = true;
    t->last_activity = Clock::now();
    t->status = 0;
    t->location = false;
    return CURL_PREREQFUNC_OK;
}

// Sees every header line of every response, interim and redirects included.
// Once the headers of the final response are complete it stops the transfer,
// so the body is never read; curl then reports CURLE_WRITE_ERROR, which the
// caller takes as success because final_status is set.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    const std::string_view line(data, len);
    t->last_activity = Clock::now();

    if (const long code = http_detail::parse_status_line(line)) {
        t->status = code;
        t->location = false;
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        if (t->status >= 100 && t->status < 200) return len;  // interim, the real answer follows
        // curl follows a 3xx that carries a non-empty Location (up to MAXREDIRS).
        if (t->status >= 300 && t->status < 400 && t->location) {
            t->awaiting_response = false;
            return len;
        }
        if (t->status > 0) {
            t->final_status = t->status;
            return 0;
        }
        return len;
    }
    if (iequals_prefix(line, "location:") && !trim_ows(line.substr(9)).empty()) t->location = true;
    return len;
}

// Only reached if a body byte arrives before the header callback stopped the transfer.
size_t on_body(char*, size_t, size_t, void*) { return 0; }

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (dlnow != t->last_dlnow) {
        t->last_dlnow = dlnow;
        t->last_activity = now;
    }
    if (t->armed && now - t->last_activity > t->limit) {
        t->watchdog_fired = true;
        return 1;
    }
    return 0;
}

HttpFailure failure_kind(CURLcode rc, const Transfer& t) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT: return HttpFailure::refused;
        case CURLE_OPERATION_TIMEDOUT: return HttpFailure::timeout;
        case CURLE_ABORTED_BY_CALLBACK: return t.watchdog_fired ? HttpFailure::timeout : HttpFailure::other;
        case CURLE_COULDNT_RESOLVE_HOST: return HttpFailure::no_host;
        case CURLE_URL_MALFORMAT: return HttpFailure::bad_address;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Also what curl says of a reply without a status line (HTTP/0.9).
            return t.awaiting_response ? HttpFailure::bad_reply : HttpFailure::bad_address;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT: return HttpFailure::tls;
        case CURLE_TOO_MANY_REDIRECTS: return HttpFailure::redirects;
        case CURLE_GOT_NOTHING: return HttpFailure::nothing;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_PARTIAL_FILE: return HttpFailure::bad_reply;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: return HttpFailure::dropped;
        default: return HttpFailure::other;
    }
}

// Only absolute http(s) addresses with a host: curl would otherwise guess a
// scheme for "host:port" or "/health".
bool usable_url(const Curl& c, const std::string& url) {
    if (url.empty() || url.find('\0') != std::string::npos || !http_detail::names_a_host(url)) return false;
    CURLU* u = c.url();
    if (!u) return false;
    bool ok = c.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    char* host = nullptr;
    if (ok) ok = c.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme;
    if (ok) ok = std::string_view(scheme) == "http" || std::string_view(scheme) == "https";
    if (ok) ok = c.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    c.free(scheme);
    c.free(host);
    c.url_cleanup(u);
    return ok;
}

}  // namespace

HttpOutcome http_get(const std::string& url, double timeout_secs) {
    HttpOutcome out;
    const Curl* const c = curl();
    if (!c) {
        out.failure = HttpFailure::other;
        return out;
    }
    if (!usable_url(*c, url)) {
        out.failure = HttpFailure::bad_address;
        return out;
    }
    // A zero connect time-out would mean curl's default of five minutes.
    if (!(timeout_secs > 0.001)) timeout_secs = 0.001;
    if (timeout_secs > 86400) timeout_secs = 86400;

    CURL* h = c->easy_init();
    if (!h) {
        out.failure = HttpFailure::other;
        return out;
    }
    Transfer t;
    t.limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_secs));

    c->easy_setopt(h, CURLOPT_URL, url.c_str());
    c->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    c->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // called from several threads
    c->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout_secs * 1000)));
    // An overall bound as well: a server that keeps every single wait short (a header
    // line just inside the limit, endless interim answers) must not hold a caller
    // forever. Five waits' worth is far beyond what any real answer needs.
    c->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(timeout_secs * 5000)));
    c->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // The addresses are this PC or the clinic's LAN: never through a proxy,
    // whatever the environment says.
    c->easy_setopt(h, CURLOPT_PROXY, "");
    c->easy_setopt(h, CURLOPT_NOPROXY, "*");
    c->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    c->easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    c->easy_setopt(h, CURLOPT_PREREQDATA, &t);
    c->easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    c->easy_setopt(h, CURLOPT_HEADERDATA, &t);
    c->easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    c->easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    c->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = c->easy_perform(h);
    if (t.final_status > 0 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) {
        out.status = t.final_status;
    } else if (rc == CURLE_OK) {
        // The connection ended before the final response's headers were complete
        // (a server dying mid-answer): that is no answer, whatever its first line said.
        out.failure = t.status > 0 ? HttpFailure::bad_reply : HttpFailure::nothing;
    } else {
        out.failure = failure_kind(rc, t);
    }
    c->easy_cleanup(h);
    return out;
}

}  // namespace sv::platform
