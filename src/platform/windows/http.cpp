// One HTTP GET over WinHTTP: the health probe and the address checks of the
// set-ups only need the final status, never the body. It keeps the behaviour
// of the Linux builds (linux/http.cpp, linux/http_soup.cpp), which the same
// tests hold it to:
// - Addresses are checked here first: only absolute http(s) addresses with a
//   host. WinHTTP's own parser lets "http:///health" through.
// - Never a proxy (WINHTTP_ACCESS_TYPE_NO_PROXY, whatever the system's or the
//   environment's settings); TLS verified (WinHTTP's default, nothing relaxed).
// - Redirects are followed by WinHTTP, to http(s) addresses only, at most 10;
//   the 11th ends the call as ERROR_WINHTTP_REDIRECT_FAILED. That error also
//   stands for a redirect WinHTTP cannot follow, so a status callback counts
//   the redirects and looks at each new address to tell the two apart.
// - Per-wait time-outs: name look-up, connecting, sending and each receive are
//   bounded by WinHttpSetTimeouts. That alone never ends the wait for the head
//   of an answer from a server that accepts and says nothing, so
//   WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT gets the same limit. Windows counts
//   that one over the whole head of each answer (Wine per read), so a head
//   must come within the limit there, which any real server's does.
// - The whole call is bounded by five limits, as on Linux, against servers that
//   keep every single wait short. A synchronous WinHTTP call has no deadline of
//   its own, so the call runs on a thread of its own that the caller waits for
//   at most that long. Then the caller answers `timeout` at once and has the
//   request handle closed (on a thread of its own), which cancels the call on
//   Windows. (Wine cannot cancel it: there the thread ends with its own next
//   time-out or when the server closes, holding nothing of the caller's.)
// - The final answer's body is never read: its status is taken from the head
//   and the handles are closed.
#include "http.hpp"
#include "thread.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winhttp.h>

#include "system_dll.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The address rules every build shares, so that an address means the same to each.
#include "http_common.hpp"
#include "sv_text.hpp"
#include "utf16.hpp"

namespace sv::platform {

namespace {

// WinHTTP from the system folder only (system_dll.hpp says why).
struct WinHttpApi {
    decltype(&::WinHttpCloseHandle) CloseHandle = nullptr;
    decltype(&::WinHttpConnect) Connect = nullptr;
    decltype(&::WinHttpCrackUrl) CrackUrl = nullptr;
    decltype(&::WinHttpOpen) Open = nullptr;
    decltype(&::WinHttpOpenRequest) OpenRequest = nullptr;
    decltype(&::WinHttpQueryHeaders) QueryHeaders = nullptr;
    decltype(&::WinHttpReceiveResponse) ReceiveResponse = nullptr;
    decltype(&::WinHttpSendRequest) SendRequest = nullptr;
    decltype(&::WinHttpSetOption) SetOption = nullptr;
    decltype(&::WinHttpSetStatusCallback) SetStatusCallback = nullptr;
    decltype(&::WinHttpSetTimeouts) SetTimeouts = nullptr;
    bool usable = false;
};

const WinHttpApi& winhttp() {
    static const WinHttpApi loaded = [] {
        WinHttpApi api;
        api.CloseHandle = win::system_function<decltype(&::WinHttpCloseHandle)>(L"winhttp.dll", "WinHttpCloseHandle");
        api.Connect = win::system_function<decltype(&::WinHttpConnect)>(L"winhttp.dll", "WinHttpConnect");
        api.CrackUrl = win::system_function<decltype(&::WinHttpCrackUrl)>(L"winhttp.dll", "WinHttpCrackUrl");
        api.Open = win::system_function<decltype(&::WinHttpOpen)>(L"winhttp.dll", "WinHttpOpen");
        api.OpenRequest = win::system_function<decltype(&::WinHttpOpenRequest)>(L"winhttp.dll", "WinHttpOpenRequest");
        api.QueryHeaders = win::system_function<decltype(&::WinHttpQueryHeaders)>(L"winhttp.dll", "WinHttpQueryHeaders");
        api.ReceiveResponse = win::system_function<decltype(&::WinHttpReceiveResponse)>(L"winhttp.dll", "WinHttpReceiveResponse");
        api.SendRequest = win::system_function<decltype(&::WinHttpSendRequest)>(L"winhttp.dll", "WinHttpSendRequest");
        api.SetOption = win::system_function<decltype(&::WinHttpSetOption)>(L"winhttp.dll", "WinHttpSetOption");
        api.SetStatusCallback = win::system_function<decltype(&::WinHttpSetStatusCallback)>(L"winhttp.dll", "WinHttpSetStatusCallback");
        api.SetTimeouts = win::system_function<decltype(&::WinHttpSetTimeouts)>(L"winhttp.dll", "WinHttpSetTimeouts");
        api.usable = api.CloseHandle && api.Connect && api.CrackUrl && api.Open && api.OpenRequest && api.QueryHeaders && api.ReceiveResponse && api.SendRequest && api.SetOption && api.SetStatusCallback && api.SetTimeouts;
        return api;
    }();
    return loaded;
}


using Clock = std::chrono::steady_clock;

constexpr DWORD MAX_REDIRECTS = 10;

using win::narrow;
using win::widen;

// An address taken apart.
struct Address {
    bool https = false;
    INTERNET_PORT port = 0;
    std::wstring host;
    std::wstring target;  // path and query, never the fragment
};

// The port as written after the host, when one is: digits only, at most 65535.
// WinHTTP keeps a port in 16 bits and would take 99999 for another port.
bool port_is_valid(std::wstring_view url) {
    const auto sep = url.find(L"://");
    if (sep == std::wstring_view::npos) return false;
    std::wstring_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of(L"/?#\\"));
    if (const auto at = authority.rfind(L'@'); at != std::wstring_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == L'[') {
        const auto close = authority.find(L']');
        if (close == std::wstring_view::npos) return false;
        authority.remove_prefix(close + 1);
        if (authority.empty()) return true;
        if (authority.front() != L':') return false;
    }
    const auto colon = authority.find(L':');
    if (colon == std::wstring_view::npos) return true;
    const std::wstring_view digits = authority.substr(colon + 1);
    if (digits.size() > 5) return false;
    unsigned long value = 0;
    for (const wchar_t c : digits) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<unsigned long>(c - L'0');
    }
    return value <= 65535;
}

// Only absolute http(s) addresses with a host.
bool parse_address(std::wstring_view url, Address& out) {
    if (url.empty() || url.find(L'\0') != std::wstring_view::npos || !port_is_valid(url)) return false;
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    const std::wstring text(url);
    if (!winhttp().CrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) return false;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
    if (!parts.lpszHostName || parts.dwHostNameLength == 0) return false;
    out.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    out.port = parts.nPort;
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target = parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : L"";
    if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    target = target.substr(0, target.find(L'#'));
    if (target.empty() || target.front() != L'/') target.insert(0, L"/");
    out.target = std::move(target);
    return true;
}

bool usable_url(const std::string& url, Address& out) {
    if (url.empty() || url.find('\0') != std::string::npos || !http_detail::names_a_host(url)) return false;
    // Refused, not mended: a byte that is not UTF-8 would go out as U+FFFD.
    if (!sv::text::is_valid_utf8(url)) return false;
    const std::wstring w = widen(url);
    return !w.empty() && parse_address(w, out);
}

// A redirect's new address, as WinHTTP reports it: Windows gives the address
// resolved, Wine the Location header as sent, which may be relative (and then
// stays on http(s)). An absolute one must be an address we would take.
bool redirect_usable(std::wstring_view to) {
    if (to.starts_with(L"//")) return redirect_usable(L"http:" + std::wstring(to));
    const auto colon = to.find(L':');
    const auto end_of_scheme = to.find_first_of(L"/?#");
    const bool absolute = colon != std::wstring_view::npos && colon > 0 && colon < end_of_scheme;
    if (!absolute) return true;
    Address ignored;
    return http_detail::names_a_host(narrow(to)) && parse_address(to, ignored);
}

// What the status callback saw of the call (on the calling thread: this is a
// synchronous session).
struct Seen {
    DWORD redirects = 0;
    bool bad_redirect = false;  // a redirect to an address that is not ours to follow
    DWORD received = 0;         // bytes of the current hop's answer
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* seen = reinterpret_cast<Seen*>(context);
    if (!seen) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_REDIRECT: {
            ++seen->redirects;
            const auto* to = static_cast<const wchar_t*>(info);
            std::wstring_view where = to ? std::wstring_view(to, length) : std::wstring_view();
            if (!where.empty() && where.back() == L'\0') where.remove_suffix(1);
            if (!redirect_usable(where)) seen->bad_redirect = true;
            seen->received = 0;
            break;
        }
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: seen->received = 0; break;
        case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
            // A failed read reports (DWORD)-1 (Wine).
            if (info && length >= sizeof(DWORD) && static_cast<LONG>(*static_cast<const DWORD*>(info)) > 0)
                seen->received += *static_cast<const DWORD*>(info);
            break;
        default: break;
    }
}

HttpFailure failure_kind(DWORD error, const Seen& seen) {
    if (seen.bad_redirect) return HttpFailure::bad_address;
    switch (error) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case WSAECONNREFUSED:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH: return HttpFailure::refused;
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:  // Wine ends the wait for a head this way
            return HttpFailure::timeout;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return HttpFailure::no_host;
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return HttpFailure::bad_address;
        case ERROR_WINHTTP_REDIRECT_FAILED:
            // The 11th redirect, or one WinHTTP would not follow (another scheme).
            return seen.redirects >= MAX_REDIRECTS ? HttpFailure::redirects : HttpFailure::bad_address;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        case ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY:
        case ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY: return HttpFailure::tls;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            // Also what an orderly close before any answer gives.
            return seen.received > 0 ? HttpFailure::bad_reply : HttpFailure::nothing;
        case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return HttpFailure::bad_reply;
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case WSAECONNRESET:
        case WSAECONNABORTED: return HttpFailure::dropped;
        default: return HttpFailure::other;
    }
}

// A status as the head gave it: exactly three digits, else no answer at all.
long status_of(HINTERNET request) {
    wchar_t text[16] = {};
    DWORD size = sizeof text;
    if (!winhttp().QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return 0;
    const std::wstring_view code(text, size / sizeof(wchar_t));
    if (code.size() != 3) return 0;
    long value = 0;
    for (const wchar_t c : code) {
        if (c < L'0' || c > L'9') return 0;
        value = value * 10 + (c - L'0');
    }
    return value >= 100 ? value : 0;
}

// WinHTTP's own limit for a head on Windows, set all the same: a longer one
// fails as ERROR_WINHTTP_HEADER_SIZE_OVERFLOW. (Wine cuts long lines short instead.)
constexpr DWORD MAX_HEAD = 64 * 1024;

struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET x) : h(x) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) winhttp().CloseHandle(h);
    }
    HINTERNET release() {
        HINTERNET x = h;
        h = nullptr;
        return x;
    }
};

// One call, shared by the caller and the thread that makes it.
struct Call {
    Call(Address a, DWORD ms) : address(std::move(a)), limit_ms(ms) {}

    const Address address;
    const DWORD limit_ms;

    std::mutex mu;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;             // the caller stopped waiting
    HINTERNET request = nullptr;        // while a step on it may block
    HttpOutcome outcome{0, HttpFailure::other};
    // The status callback's view; here, not on the thread's stack, because a
    // handle the caller closes late may still report to it.
    Seen seen;
};

void finish(Call& call, HttpOutcome out) {
    std::lock_guard<std::mutex> lock(call.mu);
    call.outcome = out;
    call.done = true;
    call.ended.notify_all();
}

// Runs `step` on the request with the handle published, so that the caller can
// take it and close it (cancelling the step) when the whole call runs out of
// time. False when the caller has given up; `taken` then says whether it took
// the handle.
template <class Step>
bool blocking(Call& call, HINTERNET request, Step step, BOOL& ok, DWORD& error, bool& taken) {
    {
        std::lock_guard<std::mutex> lock(call.mu);
        if (call.abandoned) return false;
        call.request = request;
    }
    ok = step();
    error = ok ? 0 : GetLastError();
    std::lock_guard<std::mutex> lock(call.mu);
    taken = call.request == nullptr;
    call.request = nullptr;
    return !call.abandoned;
}

// The call itself; its handles are closed (or handed over) when it returns.
HttpOutcome get(Call& call) {
    const Address& a = call.address;
    const int ms = static_cast<int>(call.limit_ms);
    Seen& seen = call.seen;

    Handle session(winhttp().Open(L"Selvarin", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h || !winhttp().SetTimeouts(session.h, ms, ms, ms, ms)) return {0, HttpFailure::other};
    Handle connection(winhttp().Connect(session.h, a.host.c_str(), a.port, 0));
    if (!connection.h) {
        const DWORD e = GetLastError();
        return {0, e == ERROR_WINHTTP_INVALID_URL ? HttpFailure::bad_address : HttpFailure::other};
    }
    // The request handle is closed by whoever ends up owning it (see below).
    Handle request(winhttp().OpenRequest(connection.h, L"GET", a.target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, a.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request.h) return {0, HttpFailure::other};

    DWORD limit = call.limit_ms;
    DWORD redirects = MAX_REDIRECTS;
    // https to http too, as the Linux builds follow it.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    // Nothing of one call is kept for another. (Keep-alive stays: without it
    // Wine reads a redirect's body past its time-out and follows it anyway;
    // the connection still ends with the session, its body unread.)
    DWORD features = WINHTTP_DISABLE_COOKIES;
    DWORD head = MAX_HEAD;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&seen);
    const bool set = winhttp().SetTimeouts(request.h, ms, ms, ms, ms) &&
                     winhttp().SetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &limit, sizeof limit) &&
                     winhttp().SetOption(request.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                                      sizeof redirects) &&
                     winhttp().SetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy) &&
                     winhttp().SetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) &&
                     winhttp().SetOption(request.h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &head, sizeof head) &&
                     winhttp().SetOption(request.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (!set) return {0, HttpFailure::other};
    winhttp().SetStatusCallback(request.h, on_status,
                             WINHTTP_CALLBACK_FLAG_REDIRECT | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                 WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE,
                             0);

    BOOL ok = FALSE;
    DWORD error = 0;
    bool taken = false;
    const HINTERNET r = request.h;
    // After the caller gave up: a handle it took is its own to close.
    const auto abandon = [&] {
        if (taken) request.release();
        return HttpOutcome{0, HttpFailure::timeout};
    };
    const auto send = [r] { return winhttp().SendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0); };
    const auto receive = [r] { return winhttp().ReceiveResponse(r, nullptr); };
    if (!blocking(call, r, send, ok, error, taken)) return abandon();
    if (ok && !blocking(call, r, receive, ok, error, taken)) return abandon();
    if (!ok) return {0, failure_kind(error, seen)};
    if (seen.bad_redirect) return {0, HttpFailure::bad_address};
    const long status = status_of(r);
    if (!status) return {0, HttpFailure::bad_reply};
    return {status, HttpFailure::none};
}

void run(const std::shared_ptr<Call>& call) { finish(*call, get(*call)); }

}  // namespace

HttpOutcome http_get(const std::string& url, double timeout_secs) {
    Address address;
    if (!winhttp().usable) return {0, HttpFailure::other};
    if (!usable_url(url, address)) return {0, HttpFailure::bad_address};
    if (!(timeout_secs > 0.001)) timeout_secs = 0.001;
    if (timeout_secs > 86400) timeout_secs = 86400;
    const auto limit_ms = static_cast<DWORD>(std::ceil(timeout_secs * 1000));

    auto call = std::make_shared<Call>(std::move(address), limit_ms);
    try {
        run_detached([call] { run(call); });
    } catch (const std::system_error&) {
        return {0, HttpFailure::other};
    }
    // Five waits' worth is far beyond what any real answer needs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(5 * static_cast<long long>(limit_ms));
    std::unique_lock<std::mutex> lock(call->mu);
    if (call->ended.wait_until(lock, deadline, [&] { return call->done; })) return call->outcome;

    call->abandoned = true;
    if (HINTERNET blocked = call->request) {
        call->request = nullptr;
        // Closing cancels the blocked step on Windows; it may wait for the
        // step to unwind, so not on the caller's thread.
        try {
            run_detached([blocked, call] {
                winhttp().CloseHandle(blocked);
                (void)call;  // keeps what the callback reports to alive until then
            });
        } catch (const std::system_error&) {
            call->request = blocked;  // back to the call's thread, which closes it after the step
        }
    }
    return {0, HttpFailure::timeout};
}

}  // namespace sv::platform
