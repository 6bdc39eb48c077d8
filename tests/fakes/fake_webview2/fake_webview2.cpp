// A stand-in for the WebView2 runtime, for tests of the Windows window under
// Wine, which has no WebView2. It implements the interfaces the program
// declares (src/platform/windows/webview2.hpp) and renders nothing: it plays
// what the runtime does with a page's life, on the thread that created the
// environment, as the runtime does:
//   Navigate        -> NavigationStarting (cancellable) -> the WebResourceRequested
//                      handler for a filtered address, else a real GET on
//                      127.0.0.1 (redirects followed one by one, each a new
//                      NavigationStarting) -> SourceChanged / ContentLoading /
//                      NavigationCompleted. Any other host is never contacted:
//                      it fails as an unknown host.
//   NavigateToString -> the same with the given HTML at about:blank.
//   AddScriptToExecuteOnDocumentCreated completes a moment later; a document
//   lists the scripts whose addition had completed when it was created.
//   Any call from another thread than the window's is refused with
//   RPC_E_WRONG_THREAD, as the runtime refuses it, and logged as "wrong_thread".
// It is driven by the test through files dropped into the folder "control"
// beside this DLL (one JSON object per file, taken in name order and removed),
// read on a timer on the window's thread:
//   {"op":"message","source":URL,"string":TEXT}  a web message as the page's
//   {"op":"message","source":URL,"json":JSON}    script posts it (a string or any JSON)
//   {"op":"navigate","uri":URL,"user":true}      the page moves itself (a link, location)
//   {"op":"same_document","uri":URL}             pushState or a fragment
//   {"op":"new_window","uri":URL}                window.open or target=_blank
//   {"op":"crash","kind":1}                      the page's process ends (ProcessFailedKind)
// Everything the program does and every event raised is appended as one JSON
// line to "fake_webview2.log" beside this DLL. "fake_webview2.json" there, when
// present, makes the runtime fail on purpose: {"environment_error":HRESULT,
// "controller_error":HRESULT}.
//
// Built twice: as the runtime's EmbeddedBrowserWebView.dll (the entry the
// built-in loader finds through the registry) and, with SV_FAKE_LOADER, as a
// WebView2Loader.dll to put beside the program.
#include <windows.h>
#include <objbase.h>
#include <process.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview2.hpp"

namespace {

// A thread nobody waits for, made by the C runtime: the threads library's
// detached threads now and then lose the next one under load (as the
// program's own run_detached says).
void detached(std::function<void()> fn) {
    auto* owned = new std::function<void()>(std::move(fn));
    const uintptr_t t = _beginthreadex(
        nullptr, 0,
        [](void* p) -> unsigned {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
            return 0;
        },
        owned, 0, nullptr);
    if (!t) {
        delete owned;
        return;
    }
    CloseHandle(reinterpret_cast<HANDLE>(t));
}

namespace wv2 = sv_platform::wv2;
using json = nlohmann::ordered_json;

// ---------------------------------------------------------------- text

std::string utf8(const wchar_t* w) {
    if (!w) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}
std::string utf8(const std::wstring& w) { return utf8(w.c_str()); }

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// A copy the caller frees with CoTaskMemFree, as the runtime hands out strings.
HRESULT out_string(const std::wstring& s, LPWSTR* out) {
    if (!out) return E_POINTER;
    auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (!p) return E_OUTOFMEMORY;
    std::copy(s.begin(), s.end(), p);
    p[s.size()] = L'\0';
    *out = p;
    return S_OK;
}

std::string guid_text(REFIID g) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string hr_text(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
    return buf;
}

// ---------------------------------------------------------------- files beside the DLL

HMODULE self_module() {
    HMODULE m = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&self_module), &m);
    return m;
}

const std::wstring& own_folder() {
    static const std::wstring folder = [] {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetModuleFileNameW(self_module(), path.data(), static_cast<DWORD>(path.size()));
            if (n < path.size()) {
                path.resize(n);
                break;
            }
            path.resize(path.size() * 2);
        }
        return path.substr(0, path.find_last_of(L"\\/"));
    }();
    return folder;
}

std::optional<std::string> read_whole(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string data;
    char buf[8192];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
    CloseHandle(f);
    return data;
}

const std::chrono::steady_clock::time_point loaded_at = std::chrono::steady_clock::now();
std::mutex log_mu;
std::uint64_t log_seq = 0;

// One line per entry, written whole, so the test can read the file at any time.
void record(json entry) {
    std::lock_guard lock(log_mu);
    json line = json::object();
    line["seq"] = ++log_seq;
    line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loaded_at)
                     .count();
    line["thread"] = GetCurrentThreadId();
    for (auto& [k, v] : entry.items()) line[k] = v;
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const std::wstring path = own_folder() + L"\\fake_webview2.log";
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD wrote = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    CloseHandle(f);
}

json fake_config() {
    auto text = read_whole(own_folder() + L"\\fake_webview2.json");
    if (!text) return json::object();
    json j = json::parse(*text, nullptr, false);
    return j.is_object() ? j : json::object();
}

// ---------------------------------------------------------------- COM plumbing

template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p, bool add = true) : p_(p) {
        if (p_ && add) p_->AddRef();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref& operator=(Ref o) {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Answers IUnknown and the interfaces of one chain (the most derived first).
template <class Most, class... Bases>
class Object : public Most {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == Most::iid || ((riid == Bases::iid) || ...)) {
            *out = static_cast<Most*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        record({{"qi_refused", guid_text(riid)}, {"on", kind_name()}});
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    virtual ~Object() = default;

protected:
    virtual const char* kind_name() const = 0;

private:
    std::atomic<ULONG> refs_{1};
};

// ---------------------------------------------------------------- the window's thread

// Everything the runtime reports goes through here: posted to the thread that
// created the environment and run from its message loop, never inside the
// program's own call.
class Dispatcher {
public:
    static Dispatcher& get() {
        static Dispatcher d;
        return d;
    }

    // On the thread that creates the environment.
    bool attach() {
        if (hwnd_) return GetCurrentThreadId() == thread_;
        thread_ = GetCurrentThreadId();
        WNDCLASSW wc{};
        wc.lpfnWndProc = &Dispatcher::proc;
        wc.hInstance = self_module();
        wc.lpszClassName = L"SvFakeWebView2Dispatch";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        SetTimer(hwnd_, 1, 50, nullptr);
        return hwnd_ != nullptr;
    }

    DWORD thread() const { return thread_; }

    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(fn));
        }
        PostMessageW(hwnd_, WM_APP + 7, 0, 0);
    }

    // After `ms`, from another thread: how long the runtime takes over some answers.
    void post_later(int ms, std::function<void()> fn) {
        detached([this, ms, fn = std::move(fn)]() mutable {
            Sleep(static_cast<DWORD>(ms));
            post(std::move(fn));
        });
    }

    std::function<void()> on_timer;

private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        Dispatcher& d = get();
        if (msg == WM_APP + 7) {
            std::function<void()> fn;
            {
                std::lock_guard lock(d.mu_);
                if (d.queue_.empty()) return 0;
                fn = std::move(d.queue_.front());
                d.queue_.pop_front();
            }
            fn();
            return 0;
        }
        if (msg == WM_TIMER) {
            if (d.on_timer) d.on_timer();
            return 0;
        }
        return DefWindowProcW(h, msg, w, l);
    }

    DWORD thread_ = 0;
    HWND hwnd_ = nullptr;
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
};

// The runtime refuses calls from any other thread than its own.
bool on_own_thread(const char* method) {
    if (GetCurrentThreadId() == Dispatcher::get().thread()) return true;
    record({{"wrong_thread", method}, {"owner", Dispatcher::get().thread()}});
    return false;
}

template <class H>
class Handlers {
public:
    void add(H* h, wv2::EventToken* token) {
        const std::int64_t t = ++next_;
        list_.emplace_back(t, Ref<H>(h));
        if (token) token->value = t;
    }
    void remove(wv2::EventToken token) {
        list_.erase(std::remove_if(list_.begin(), list_.end(), [&](auto& e) { return e.first == token.value; }),
                    list_.end());
    }
    template <class F>
    void raise(F&& call) {
        auto copy = list_;  // a handler may add or remove handlers
        for (auto& [t, h] : copy) call(h.get());
    }
    std::size_t size() const { return list_.size(); }

private:
    std::int64_t next_ = 0;
    std::vector<std::pair<std::int64_t, Ref<H>>> list_;
};

// ---------------------------------------------------------------- event arguments

class MessageArgs final : public Object<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::wstring source, std::wstring as_json, std::optional<std::wstring> as_string)
        : source_(std::move(source)), json_(std::move(as_json)), string_(std::move(as_string)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* s) override { return out_string(source_, s); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* s) override { return out_string(json_, s); }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* s) override {
        if (!string_) {
            if (s) *s = nullptr;
            return E_INVALIDARG;
        }
        return out_string(*string_, s);
    }

private:
    const char* kind_name() const override { return "WebMessageReceivedEventArgs"; }
    std::wstring source_, json_;
    std::optional<std::wstring> string_;
};

class StartingArgs final : public Object<wv2::ICoreWebView2NavigationStartingEventArgs> {
public:
    StartingArgs(std::wstring uri, bool user, bool redirected, UINT64 id)
        : uri_(std::move(uri)), user_(user), redirected_(redirected), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* s) override { return out_string(uri_, s); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* b) override { return b ? (*b = user_, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* b) override { return b ? (*b = redirected_, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* b) override { return b ? (*b = cancel, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL b) override {
        cancel = b;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return v ? (*v = id_, S_OK) : E_POINTER; }
    BOOL cancel = FALSE;

private:
    const char* kind_name() const override { return "NavigationStartingEventArgs"; }
    std::wstring uri_;
    BOOL user_, redirected_;
    UINT64 id_;
};

class CompletedArgs final : public Object<wv2::ICoreWebView2NavigationCompletedEventArgs> {
public:
    CompletedArgs(bool ok, int status, UINT64 id) : ok_(ok), status_(status), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* b) override { return b ? (*b = ok_, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* v) override { return v ? (*v = status_, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return v ? (*v = id_, S_OK) : E_POINTER; }

private:
    const char* kind_name() const override { return "NavigationCompletedEventArgs"; }
    BOOL ok_;
    int status_;
    UINT64 id_;
};

class LoadingArgs final : public Object<wv2::ICoreWebView2ContentLoadingEventArgs> {
public:
    explicit LoadingArgs(UINT64 id) : id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* b) override { return b ? (*b = FALSE, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return v ? (*v = id_, S_OK) : E_POINTER; }

private:
    const char* kind_name() const override { return "ContentLoadingEventArgs"; }
    UINT64 id_;
};

class SourceArgs final : public Object<wv2::ICoreWebView2SourceChangedEventArgs> {
public:
    explicit SourceArgs(bool new_document) : new_(new_document) {}
    HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* b) override { return b ? (*b = new_, S_OK) : E_POINTER; }

private:
    const char* kind_name() const override { return "SourceChangedEventArgs"; }
    BOOL new_;
};

class FailedArgs final : public Object<wv2::ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit FailedArgs(wv2::ProcessFailedKind k) : kind_(k) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(wv2::ProcessFailedKind* k) override {
        return k ? (*k = kind_, S_OK) : E_POINTER;
    }

private:
    const char* kind_name() const override { return "ProcessFailedEventArgs"; }
    wv2::ProcessFailedKind kind_;
};

class NewWindowArgs final : public Object<wv2::ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* s) override { return out_string(uri_, s); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL b) override {
        handled = b;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* b) override { return b ? (*b = handled, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* b) override { return b ? (*b = user_, S_OK) : E_POINTER; }
    BOOL handled = FALSE;

private:
    const char* kind_name() const override { return "NewWindowRequestedEventArgs"; }
    std::wstring uri_;
    BOOL user_;
};

class Request final : public Object<wv2::ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* s) override { return out_string(uri_, s); }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR s) override {
        uri_ = s ? s : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* s) override { return out_string(method_, s); }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR s) override {
        method_ = s ? s : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** s) override {
        if (!s) return E_POINTER;
        *s = nullptr;  // a GET has no body
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return S_OK; }

private:
    const char* kind_name() const override { return "WebResourceRequest"; }
    std::wstring uri_, method_ = L"GET";
};

class Response final : public Object<wv2::ICoreWebView2WebResourceResponse> {
public:
    Response(IStream* content, int status, std::wstring reason, std::wstring headers)
        : content_(content), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_Content(IStream** s) override {
        if (!s) return E_POINTER;
        *s = content_.get();
        if (*s) (*s)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* s) override {
        content_ = Ref<IStream>(s);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* v) override { return v ? (*v = status_, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int v) override {
        status_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* s) override { return out_string(reason_, s); }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR s) override {
        reason_ = s ? s : L"";
        return S_OK;
    }

    // The whole body, read from the start, as the runtime reads it.
    std::string body() const {
        std::string data;
        if (!content_) return data;
        LARGE_INTEGER zero{};
        content_->Seek(zero, STREAM_SEEK_SET, nullptr);
        char buf[8192];
        ULONG got = 0;
        while (SUCCEEDED(content_->Read(buf, sizeof buf, &got)) && got > 0) data.append(buf, got);
        return data;
    }
    int status() const { return status_; }
    const std::wstring& headers() const { return headers_; }

private:
    const char* kind_name() const override { return "WebResourceResponse"; }
    Ref<IStream> content_;
    int status_;
    std::wstring reason_, headers_;
};

class ResourceArgs final : public Object<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit ResourceArgs(std::wstring uri) : request_(new Request(std::move(uri)), false) {}
    HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** r) override {
        if (!r) return E_POINTER;
        *r = request_.get();
        (*r)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(wv2::ICoreWebView2WebResourceResponse** r) override {
        if (!r) return E_POINTER;
        *r = response_.get();
        if (*r) (*r)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* r) override {
        // Only responses this runtime made can be read back.
        response_ = Ref<Response>(static_cast<Response*>(r));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(wv2::WebResourceContext* c) override {
        return c ? (*c = wv2::resource_document, S_OK) : E_POINTER;
    }
    Ref<Response> response_;

private:
    const char* kind_name() const override { return "WebResourceRequestedEventArgs"; }
    Ref<Request> request_;
};

// ---------------------------------------------------------------- settings

class Settings final : public Object<wv2::ICoreWebView2Settings3, wv2::ICoreWebView2Settings2, wv2::ICoreWebView2Settings> {
public:
    BOOL script = TRUE, web_message = TRUE, dialogs = TRUE, status_bar = TRUE, dev_tools = TRUE, context_menus = TRUE,
         host_objects = TRUE, zoom = TRUE, error_page = TRUE, accelerators = TRUE;

#define SV_SETTING(Name, field)                                                           \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* b) override {                             \
        return b ? (*b = field, S_OK) : E_POINTER;                                       \
    }                                                                                    \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL b) override {                              \
        if (!on_own_thread("Settings.put_" #Name)) return RPC_E_WRONG_THREAD;            \
        field = b;                                                                       \
        record({{"call", "Settings.put_" #Name}, {"value", b != FALSE}});                   \
        return S_OK;                                                                     \
    }
    SV_SETTING(IsScriptEnabled, script)
    SV_SETTING(IsWebMessageEnabled, web_message)
    SV_SETTING(AreDefaultScriptDialogsEnabled, dialogs)
    SV_SETTING(IsStatusBarEnabled, status_bar)
    SV_SETTING(AreDevToolsEnabled, dev_tools)
    SV_SETTING(AreDefaultContextMenusEnabled, context_menus)
    SV_SETTING(AreHostObjectsAllowed, host_objects)
    SV_SETTING(IsZoomControlEnabled, zoom)
    SV_SETTING(IsBuiltInErrorPageEnabled, error_page)
    SV_SETTING(AreBrowserAcceleratorKeysEnabled, accelerators)
#undef SV_SETTING

private:
    const char* kind_name() const override { return "Settings"; }
};

// ---------------------------------------------------------------- HTTP on 127.0.0.1

struct Fetched {
    bool ok = false;
    DWORD error = 0;
    int status = 0;
    std::wstring location;
    std::string body;
};

struct Url {
    std::wstring scheme, host, path;
    INTERNET_PORT port = 0;
};

std::optional<Url> crack(const std::wstring& uri) {
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof c;
    wchar_t scheme[32], host[256], path[4096], extra[4096];
    c.lpszScheme = scheme;
    c.dwSchemeLength = 32;
    c.lpszHostName = host;
    c.dwHostNameLength = 256;
    c.lpszUrlPath = path;
    c.dwUrlPathLength = 4096;
    c.lpszExtraInfo = extra;
    c.dwExtraInfoLength = 4096;
    if (!WinHttpCrackUrl(uri.c_str(), 0, 0, &c)) return std::nullopt;
    Url u;
    u.scheme.assign(scheme, c.dwSchemeLength);
    u.host.assign(host, c.dwHostNameLength);
    u.path.assign(path, c.dwUrlPathLength);
    u.path.append(extra, c.dwExtraInfoLength);
    if (u.path.empty()) u.path = L"/";
    u.port = c.nPort;
    std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), ::towlower);
    std::transform(u.host.begin(), u.host.end(), u.host.begin(), ::towlower);
    return u;
}

// The tests' servers listen on the loopback address; nothing else is ever contacted.
bool loopback(const Url& u) { return u.scheme == L"http" && (u.host == L"127.0.0.1" || u.host == L"localhost"); }

Fetched http_get(const Url& u) {
    Fetched r;
    HINTERNET s = WinHttpOpen(L"sv-fake-webview2", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET c = s ? WinHttpConnect(s, u.host.c_str(), u.port, 0) : nullptr;
    HINTERNET q = c ? WinHttpOpenRequest(c, L"GET", u.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                    : nullptr;
    auto done = [&] {
        if (!r.ok && !r.error) r.error = GetLastError();
        if (q) WinHttpCloseHandle(q);
        if (c) WinHttpCloseHandle(c);
        if (s) WinHttpCloseHandle(s);
        return r;
    };
    if (!q) return done();
    WinHttpSetTimeouts(q, 5000, 5000, 10000, 10000);
    // Each redirect is a navigation of its own, shown to the program first.
    DWORD off = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(q, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    if (!WinHttpSendRequest(q, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(q, nullptr))
        return done();
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(q, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    r.status = static_cast<int>(status);
    wchar_t loc[4096];
    DWORD loc_size = sizeof loc;
    if (WinHttpQueryHeaders(q, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, loc, &loc_size,
                            WINHTTP_NO_HEADER_INDEX))
        r.location.assign(loc, loc_size / sizeof(wchar_t));
    for (;;) {
        DWORD avail = 0;
        if (!WinHttpQueryDataAvailable(q, &avail) || avail == 0) break;
        std::string chunk(avail, '\0');
        DWORD got = 0;
        if (!WinHttpReadData(q, chunk.data(), avail, &got) || got == 0) break;
        r.body.append(chunk.data(), got);
        if (r.body.size() > (4u << 20)) break;
    }
    r.ok = true;
    return done();
}

std::wstring resolve(const std::wstring& base, const std::wstring& location) {
    if (location.find(L"://") != std::wstring::npos) return location;
    auto b = crack(base);
    if (!b) return location;
    std::wstring origin = b->scheme + L"://" + b->host + L":" + std::to_wstring(b->port);
    if (!location.empty() && location[0] == L'/') return origin + location;
    std::wstring dir = b->path.substr(0, b->path.find_last_of(L'/') + 1);
    return origin + dir + location;
}

// ---------------------------------------------------------------- the web view

// How long adding a start script takes to complete.
constexpr int SCRIPT_DELAY_MS = 300;

// WebErrorStatus values the fake reports.
constexpr int CANNOT_CONNECT = 12, HOST_NAME_NOT_RESOLVED = 13, OPERATION_CANCELED = 14;

bool glob(const wchar_t* pat, const wchar_t* s) {
    if (*pat == L'\0') return *s == L'\0';
    if (*pat == L'*') return glob(pat + 1, s) || (*s && glob(pat, s + 1));
    return *s && towlower(*pat) == towlower(*s) && glob(pat + 1, s + 1);
}

class WebView;
std::vector<WebView*> live_views;  // on the window's thread; the newest is driven by the control files

class WebView final : public Object<wv2::ICoreWebView2> {
public:
    WebView() : settings_(new Settings(), false) { live_views.push_back(this); }
    ~WebView() override { live_views.erase(std::remove(live_views.begin(), live_views.end(), this), live_views.end()); }

    // ---- called by the program

    HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** s) override {
        if (!on_own_thread("get_Settings")) return RPC_E_WRONG_THREAD;
        if (!s) return E_POINTER;
        *s = settings_.get();
        (*s)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* s) override {
        if (!on_own_thread("get_Source")) return RPC_E_WRONG_THREAD;
        return out_string(source_, s);
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (!on_own_thread("Navigate")) return RPC_E_WRONG_THREAD;
        if (closed_) return E_UNEXPECTED;
        const std::wstring u = uri ? uri : L"";
        record({{"call", "Navigate"}, {"uri", utf8(u)}});
        if (!crack(u) && u != L"about:blank") return E_INVALIDARG;
        begin_soon(Nav{next_nav(), u, false, false, std::nullopt, 0});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        if (!on_own_thread("NavigateToString")) return RPC_E_WRONG_THREAD;
        if (closed_) return E_UNEXPECTED;
        std::string text = utf8(html);
        record({{"call", "NavigateToString"}, {"length", text.size()}});
        begin_soon(Nav{next_nav(), L"about:blank", false, false, std::move(text), 0});
        return S_OK;
    }

#define SV_EVENT(Name, list, Handler)                                                          \
    HRESULT STDMETHODCALLTYPE add_##Name(wv2::Handler* h, wv2::EventToken* t) override {       \
        if (!on_own_thread("add_" #Name)) return RPC_E_WRONG_THREAD;                           \
        if (!h) return E_INVALIDARG;                                                           \
        list.add(h, t);                                                                        \
        record({{"call", "add_" #Name}});                                                         \
        return S_OK;                                                                           \
    }                                                                                          \
    HRESULT STDMETHODCALLTYPE remove_##Name(wv2::EventToken t) override {                      \
        if (!on_own_thread("remove_" #Name)) return RPC_E_WRONG_THREAD;                        \
        list.remove(t);                                                                        \
        record({{"call", "remove_" #Name}});                                                      \
        return S_OK;                                                                           \
    }
    SV_EVENT(NavigationStarting, starting_, ICoreWebView2NavigationStartingEventHandler)
    SV_EVENT(ContentLoading, loading_, ICoreWebView2ContentLoadingEventHandler)
    SV_EVENT(SourceChanged, source_changed_, ICoreWebView2SourceChangedEventHandler)
    SV_EVENT(NavigationCompleted, completed_, ICoreWebView2NavigationCompletedEventHandler)
    SV_EVENT(ProcessFailed, failed_, ICoreWebView2ProcessFailedEventHandler)
    SV_EVENT(WebMessageReceived, messages_, ICoreWebView2WebMessageReceivedEventHandler)
    SV_EVENT(NewWindowRequested, new_window_, ICoreWebView2NewWindowRequestedEventHandler)
    SV_EVENT(WebResourceRequested, resources_, ICoreWebView2WebResourceRequestedEventHandler)
#undef SV_EVENT

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR js, wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (!on_own_thread("AddScriptToExecuteOnDocumentCreated")) return RPC_E_WRONG_THREAD;
        const std::wstring id = std::to_wstring(++script_ids_);
        scripts_.push_back(Script{id, utf8(js), false});
        record({{"call", "AddScriptToExecuteOnDocumentCreated"}, {"id", utf8(id)}, {"script", scripts_.back().text}});
        // Its completion comes later, as the runtime's does (taking its time,
        // so that a program that does not wait for it is seen); only from then
        // on is the script sure to run in new documents.
        Ref<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(handler);
        Ref<WebView> self(this);
        Dispatcher::get().post_later(SCRIPT_DELAY_MS, [self, h, id] {
            for (auto& s : self->scripts_)
                if (s.id == id) s.active = true;
            record({{"event", "AddScriptToExecuteOnDocumentCreated.completed"}, {"id", utf8(id)}});
            if (h) h->Invoke(S_OK, id.c_str());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
        if (!on_own_thread("RemoveScriptToExecuteOnDocumentCreated")) return RPC_E_WRONG_THREAD;
        const std::wstring i = id ? id : L"";
        scripts_.erase(std::remove_if(scripts_.begin(), scripts_.end(), [&](auto& s) { return s.id == i; }),
                       scripts_.end());
        record({{"call", "RemoveScriptToExecuteOnDocumentCreated"}, {"id", utf8(i)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, wv2::ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (!on_own_thread("ExecuteScript")) return RPC_E_WRONG_THREAD;
        record({{"call", "ExecuteScript"}, {"script", utf8(js)}, {"doc", doc_}});
        Ref<wv2::ICoreWebView2ExecuteScriptCompletedHandler> h(handler);
        if (h) Dispatcher::get().post([h] { h->Invoke(S_OK, L"null"); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (!on_own_thread("Reload")) return RPC_E_WRONG_THREAD;
        record({{"call", "Reload"}, {"uri", utf8(source_)}});
        if (doc_ == 0) return S_OK;
        begin_soon(Nav{next_nav(), source_, false, false, html_, 0});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
        if (!on_own_thread("PostWebMessageAsJson")) return RPC_E_WRONG_THREAD;
        const std::string text = utf8(message);
        const json parsed = json::parse(text, nullptr, false);
        json entry = {{"call", "PostWebMessageAsJson"}, {"json", text}, {"doc", doc_}, {"uri", utf8(source_)},
                      {"lost", crashed_ || doc_ == 0}};
        if (parsed.is_discarded()) {
            entry["invalid"] = true;
            record(entry);
            return E_INVALIDARG;
        }
        record(entry);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
        if (!on_own_thread("PostWebMessageAsString")) return RPC_E_WRONG_THREAD;
        record({{"call", "PostWebMessageAsString"}, {"string", utf8(message)}, {"doc", doc_}, {"uri", utf8(source_)},
             {"lost", crashed_ || doc_ == 0}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* v) override {
        return v ? (*v = GetCurrentProcessId(), S_OK) : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        if (!on_own_thread("Stop")) return RPC_E_WRONG_THREAD;
        record({{"call", "Stop"}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
        if (!on_own_thread("OpenDevToolsWindow")) return RPC_E_WRONG_THREAD;
        record({{"call", "OpenDevToolsWindow"}, {"enabled", settings_->dev_tools != FALSE}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, wv2::WebResourceContext ctx) override {
        if (!on_own_thread("AddWebResourceRequestedFilter")) return RPC_E_WRONG_THREAD;
        filters_.emplace_back(uri ? uri : L"", ctx);
        record({{"call", "AddWebResourceRequestedFilter"}, {"uri", utf8(uri)}, {"context", static_cast<int>(ctx)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, wv2::WebResourceContext ctx) override {
        if (!on_own_thread("RemoveWebResourceRequestedFilter")) return RPC_E_WRONG_THREAD;
        const std::wstring u = uri ? uri : L"";
        filters_.erase(std::remove_if(filters_.begin(), filters_.end(),
                                      [&](auto& f) { return f.first == u && f.second == ctx; }),
                       filters_.end());
        record({{"call", "RemoveWebResourceRequestedFilter"}, {"uri", utf8(u)}});
        return S_OK;
    }

    void close() {
        closed_ = true;
        current_nav_ = 0;
    }

    // ---- what the test makes the page do (on the window's thread)

    void control(const json& c) {
        const std::string op = c.value("op", "");
        if (op == "message") return web_message(c);
        if (op == "navigate")
            return begin(Nav{next_nav(), wide(c.value("uri", "")), c.value("user", true), false, std::nullopt, 0});
        if (op == "same_document") {
            source_ = wide(c.value("uri", ""));
            record({{"event", "SourceChanged"}, {"uri", utf8(source_)}, {"new_document", false}});
            Ref<SourceArgs> a(new SourceArgs(false), false);
            source_changed_.raise([&](auto* h) { h->Invoke(this, a.get()); });
            return;
        }
        if (op == "new_window") {
            Ref<NewWindowArgs> a(new NewWindowArgs(wide(c.value("uri", "")), c.value("user", true)), false);
            new_window_.raise([&](auto* h) { h->Invoke(this, a.get()); });
            record({{"event", "NewWindowRequested"}, {"uri", c.value("uri", "")}, {"handled", a->handled != FALSE}});
            // Not handled, the runtime would open a window of its own at that address.
            if (!a->handled) record({{"event", "popup_opened"}, {"uri", c.value("uri", "")}});
            return;
        }
        if (op == "crash") {
            const auto kind = static_cast<wv2::ProcessFailedKind>(c.value("kind", 1));
            if (kind != wv2::frame_render_process_exited) crashed_ = true;
            record({{"event", "ProcessFailed"}, {"kind", static_cast<int>(kind)}, {"uri", utf8(source_)}});
            Ref<FailedArgs> a(new FailedArgs(kind), false);
            failed_.raise([&](auto* h) { h->Invoke(this, a.get()); });
            return;
        }
        record({{"control_unknown", c}});
    }

private:
    const char* kind_name() const override { return "ICoreWebView2"; }

    struct Nav {
        UINT64 id;
        std::wstring uri;
        bool user, redirected;
        std::optional<std::string> html;
        int redirects;
    };

    UINT64 next_nav() { return ++nav_ids_; }

    // The runtime starts a navigation after the call that asked for it has returned.
    void begin_soon(Nav nav) {
        Ref<WebView> self(this);
        Dispatcher::get().post([self, nav = std::move(nav)]() mutable { self->begin(std::move(nav)); });
    }

    void begin(Nav nav) {
        if (closed_) return;
        if (current_nav_ && current_nav_ != nav.id) complete(current_nav_, false, OPERATION_CANCELED, "superseded");
        current_nav_ = nav.id;
        Ref<StartingArgs> a(new StartingArgs(nav.uri, nav.user, nav.redirected, nav.id), false);
        starting_.raise([&](auto* h) { h->Invoke(this, a.get()); });
        const bool cancelled = a->cancel != FALSE;
        record({{"event", "NavigationStarting"}, {"uri", utf8(nav.uri)}, {"id", nav.id}, {"user", nav.user},
             {"redirected", nav.redirected}, {"cancelled", cancelled}});
        if (cancelled) return complete(nav.id, false, OPERATION_CANCELED, "cancelled");
        if (nav.html) return commit(nav, *nav.html, 200, "string");
        if (nav.uri == L"about:blank") return commit(nav, "", 200, "blank");
        if (intercepted(nav)) return;
        auto u = crack(nav.uri);
        if (!u || !loopback(*u)) {
            record({{"event", "not_fetched"}, {"uri", utf8(nav.uri)}});
            return complete(nav.id, false, HOST_NAME_NOT_RESOLVED, "no such host here");
        }
        Ref<WebView> self(this);
        detached([self, nav, url = *u]() mutable {
            Fetched f = http_get(url);
            Dispatcher::get().post([self = std::move(self), nav = std::move(nav), f = std::move(f)]() mutable {
                self->fetched(std::move(nav), std::move(f));
            });
        });
    }

    bool intercepted(const Nav& nav) {
        bool filtered = false;
        for (auto& [pat, ctx] : filters_)
            if ((ctx == wv2::resource_all || ctx == wv2::resource_document) && glob(pat.c_str(), nav.uri.c_str()))
                filtered = true;
        if (!filtered) return false;
        Ref<ResourceArgs> a(new ResourceArgs(nav.uri), false);
        resources_.raise([&](auto* h) { h->Invoke(this, a.get()); });
        const bool answered = static_cast<bool>(a->response_);
        json entry = {{"event", "WebResourceRequested"}, {"uri", utf8(nav.uri)}, {"answered", answered}};
        if (!answered) {
            record(entry);
            return false;
        }
        entry["status"] = a->response_->status();
        entry["headers"] = utf8(a->response_->headers());
        record(entry);
        commit(nav, a->response_->body(), a->response_->status(), "host");
        return true;
    }

    void fetched(Nav nav, Fetched f) {
        if (closed_ || nav.id != current_nav_) {
            record({{"event", "fetch_dropped"}, {"uri", utf8(nav.uri)}, {"id", nav.id}});
            return;
        }
        record({{"event", "fetched"}, {"uri", utf8(nav.uri)}, {"ok", f.ok}, {"status", f.status},
             {"error", f.error}, {"location", utf8(f.location)}});
        if (!f.ok) return complete(nav.id, false, CANNOT_CONNECT, "cannot connect");
        if (f.status >= 300 && f.status < 400 && !f.location.empty()) {
            if (nav.redirects >= 10) return complete(nav.id, false, 15, "too many redirects");
            Nav next{nav.id, resolve(nav.uri, f.location), nav.user, true, std::nullopt, nav.redirects + 1};
            current_nav_ = 0;  // the same navigation goes on
            return begin(std::move(next));
        }
        commit(nav, f.body, f.status, "network");
    }

    void commit(const Nav& nav, const std::string& content, int status, const char* how) {
        const bool changed = nav.uri != source_;
        source_ = nav.uri;
        html_ = nav.html;
        ++doc_;
        crashed_ = false;
        json ids = json::array(), pending = json::array();
        for (auto& s : scripts_) (s.active ? ids : pending).push_back(utf8(s.id));
        // The document runs the scripts whose addition has completed, in order,
        // before its own; one still pending may or may not run.
        record({{"event", "document"}, {"uri", utf8(source_)}, {"doc", doc_}, {"how", how}, {"status", status},
             {"scripts", ids}, {"scripts_pending", pending}, {"content", content.substr(0, 200000)}});
        if (changed) {
            record({{"event", "SourceChanged"}, {"uri", utf8(source_)}, {"new_document", true}});
            Ref<SourceArgs> s(new SourceArgs(true), false);
            source_changed_.raise([&](auto* h) { h->Invoke(this, s.get()); });
        }
        record({{"event", "ContentLoading"}, {"uri", utf8(source_)}, {"id", nav.id}});
        Ref<LoadingArgs> l(new LoadingArgs(nav.id), false);
        loading_.raise([&](auto* h) { h->Invoke(this, l.get()); });
        complete(nav.id, true, 0, "loaded");
    }

    void complete(UINT64 id, bool ok, int status, const char* why) {
        if (id == current_nav_) current_nav_ = 0;
        record({{"event", "NavigationCompleted"}, {"id", id}, {"success", ok}, {"status", status}, {"why", why}});
        Ref<CompletedArgs> a(new CompletedArgs(ok, status, id), false);
        completed_.raise([&](auto* h) { h->Invoke(this, a.get()); });
    }

    void web_message(const json& c) {
        const std::string source = c.value("source", utf8(source_));
        std::wstring as_json;
        std::optional<std::wstring> as_string;
        if (c.contains("string")) {
            const std::string s = c.at("string").get<std::string>();
            as_json = wide(json(s).dump());
            as_string = wide(s);
        } else {
            as_json = wide(c.value("json", "null"));
        }
        const char* refused = closed_ ? "closed"
                              : crashed_ ? "the page's process is gone"
                              : doc_ == 0 ? "no document"
                              : !settings_->web_message ? "web messages are off"
                              : !settings_->script ? "scripts are off"
                                                   : nullptr;
        json entry = {{"event", "WebMessageReceived"}, {"source", source}, {"json", utf8(as_json)},
                      {"delivered", refused == nullptr}, {"handlers", messages_.size()}};
        if (refused) entry["why"] = refused;
        record(entry);
        if (refused) return;
        Ref<MessageArgs> a(new MessageArgs(wide(source), as_json, as_string), false);
        messages_.raise([&](auto* h) { h->Invoke(this, a.get()); });
    }

    Ref<Settings> settings_;
    std::wstring source_ = L"about:blank";
    std::optional<std::string> html_;
    UINT64 nav_ids_ = 0, current_nav_ = 0, doc_ = 0;
    bool crashed_ = false, closed_ = false;
    int script_ids_ = 0;
    struct Script {
        std::wstring id;
        std::string text;
        bool active;
    };
    std::vector<Script> scripts_;
    std::vector<std::pair<std::wstring, wv2::WebResourceContext>> filters_;
    Handlers<wv2::ICoreWebView2NavigationStartingEventHandler> starting_;
    Handlers<wv2::ICoreWebView2ContentLoadingEventHandler> loading_;
    Handlers<wv2::ICoreWebView2SourceChangedEventHandler> source_changed_;
    Handlers<wv2::ICoreWebView2NavigationCompletedEventHandler> completed_;
    Handlers<wv2::ICoreWebView2ProcessFailedEventHandler> failed_;
    Handlers<wv2::ICoreWebView2WebMessageReceivedEventHandler> messages_;
    Handlers<wv2::ICoreWebView2NewWindowRequestedEventHandler> new_window_;
    Handlers<wv2::ICoreWebView2WebResourceRequestedEventHandler> resources_;
};

// ---------------------------------------------------------------- controller and environment

class Controller final : public Object<wv2::ICoreWebView2Controller> {
public:
    explicit Controller(HWND parent) : parent_(parent), view_(new WebView(), false) {}

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* b) override { return b ? (*b = visible_, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL b) override {
        if (!on_own_thread("Controller.put_IsVisible")) return RPC_E_WRONG_THREAD;
        visible_ = b;
        record({{"call", "Controller.put_IsVisible"}, {"value", b != FALSE}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override { return r ? (*r = bounds_, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        if (!on_own_thread("Controller.put_Bounds")) return RPC_E_WRONG_THREAD;
        bounds_ = r;
        RECT client{};
        GetClientRect(parent_, &client);
        record({{"call", "Controller.put_Bounds"}, {"bounds", {r.left, r.top, r.right, r.bottom}},
             {"parent_client", {client.left, client.top, client.right, client.bottom}}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
        if (!on_own_thread("Controller.MoveFocus")) return RPC_E_WRONG_THREAD;
        record({{"call", "Controller.MoveFocus"}, {"reason", reason}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* h) override { return h ? (*h = parent_, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND h) override {
        if (!on_own_thread("Controller.put_ParentWindow")) return RPC_E_WRONG_THREAD;
        parent_ = h;
        record({{"call", "Controller.put_ParentWindow"}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        if (!on_own_thread("Controller.NotifyParentWindowPositionChanged")) return RPC_E_WRONG_THREAD;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        if (!on_own_thread("Controller.Close")) return RPC_E_WRONG_THREAD;
        record({{"call", "Controller.Close"}});
        view_->close();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** v) override {
        if (!on_own_thread("Controller.get_CoreWebView2")) return RPC_E_WRONG_THREAD;
        if (!v) return E_POINTER;
        *v = view_.get();
        (*v)->AddRef();
        return S_OK;
    }

private:
    const char* kind_name() const override { return "Controller"; }
    HWND parent_;
    BOOL visible_ = TRUE;
    RECT bounds_{};
    Ref<WebView> view_;
};

class Environment final : public Object<wv2::ICoreWebView2Environment> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (!on_own_thread("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
        const bool is_window = IsWindow(parent) != FALSE;
        record({{"call", "CreateCoreWebView2Controller"}, {"parent_is_window", is_window}});
        if (!handler) return E_INVALIDARG;
        if (!is_window) return E_INVALIDARG;
        Ref<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
        const json cfg = fake_config();
        const HRESULT fail = cfg.contains("controller_error") ? static_cast<HRESULT>(cfg.value("controller_error", 0LL)) : S_OK;
        Dispatcher::get().post([h, parent, fail] {
            if (FAILED(fail)) {
                record({{"event", "CreateCoreWebView2Controller.completed"}, {"hr", hr_text(fail)}});
                h->Invoke(fail, nullptr);
                return;
            }
            Ref<Controller> c(new Controller(parent), false);
            record({{"event", "CreateCoreWebView2Controller.completed"}, {"hr", hr_text(S_OK)}});
            h->Invoke(S_OK, c.get());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        wv2::ICoreWebView2WebResourceResponse** out) override {
        if (!on_own_thread("CreateWebResourceResponse")) return RPC_E_WRONG_THREAD;
        if (!out) return E_POINTER;
        *out = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override { return out_string(L"120.0.0.0 (fake)", v); }

private:
    const char* kind_name() const override { return "Environment"; }
};

// Takes the control files dropped by the test, in name order.
void poll_control() {
    if (live_views.empty()) return;
    const std::wstring folder = own_folder() + L"\\control";
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((folder + L"\\*.json").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(fd.cFileName);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::wstring path = folder + L"\\" + name;
        auto text = read_whole(path);
        DeleteFileW(path.c_str());
        if (!text) continue;
        const json c = json::parse(*text, nullptr, false);
        record({{"control", c.is_discarded() ? json(*text) : c}, {"file", utf8(name)}});
        if (c.is_object() && !live_views.empty()) {
            Ref<WebView> v(live_views.back());
            v->control(c);
        }
    }
}

HRESULT create_environment(const char* entry, json details, PCWSTR user_data_folder,
                           wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    APTTYPE apt{};
    APTTYPEQUALIFIER q{};
    const HRESULT apt_hr = CoGetApartmentType(&apt, &q);
    details["entry"] = entry;
    details["user_data_folder"] = user_data_folder ? json(utf8(user_data_folder)) : json(nullptr);
    details["apartment"] = FAILED(apt_hr) ? std::string("none") : apt == APTTYPE_MTA ? "mta" : "sta";
    record(details);
    if (!handler) return E_POINTER;
    // WebView2 runs on a single-threaded apartment's thread only.
    if (FAILED(apt_hr)) return CO_E_NOTINITIALIZED;
    if (apt == APTTYPE_MTA) return RPC_E_CHANGED_MODE;
    Dispatcher& d = Dispatcher::get();
    if (!d.attach()) return RPC_E_WRONG_THREAD;
    d.on_timer = poll_control;
    // The runtime keeps its data under the folder it is given.
    if (user_data_folder && *user_data_folder) {
        std::wstring folder = user_data_folder;
        for (std::size_t at = folder.find_first_of(L"\\/", 3); at != std::wstring::npos;
             at = folder.find_first_of(L"\\/", at + 1))
            CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
        CreateDirectoryW(folder.c_str(), nullptr);
        CreateDirectoryW((folder + L"\\EBWebView").c_str(), nullptr);
    }
    Ref<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(handler);
    const json cfg = fake_config();
    const HRESULT fail = cfg.contains("environment_error") ? static_cast<HRESULT>(cfg.value("environment_error", 0LL)) : S_OK;
    d.post([h, fail] {
        record({{"event", "environment.completed"}, {"hr", hr_text(fail)}});
        if (FAILED(fail)) {
            h->Invoke(fail, nullptr);
            return;
        }
        Ref<Environment> env(new Environment(), false);
        h->Invoke(S_OK, env.get());
    });
    return S_OK;
}

}  // namespace

#ifdef SV_FAKE_LOADER
// The documented loader's entry, for a WebView2Loader.dll beside the program.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    return create_environment("CreateCoreWebView2EnvironmentWithOptions",
                              {{"call", "CreateCoreWebView2EnvironmentWithOptions"},
                               {"browser_folder", browser_folder ? json(utf8(browser_folder)) : json(nullptr)},
                               {"options", options != nullptr}},
                              user_data_folder, handler);
}
#else
// The installed runtime's entry, which the official loader calls once it has found it.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    return create_environment("CreateWebViewEnvironmentWithOptionsInternal",
                              {{"call", "CreateWebViewEnvironmentWithOptionsInternal"},
                               {"check_running_instance", check_running_instance},
                               {"runtime_type", runtime_type},
                               {"options", options != nullptr}},
                              user_data_folder, handler);
}
#endif
