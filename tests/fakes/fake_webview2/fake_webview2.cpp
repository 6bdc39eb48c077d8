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
//   Cookies are kept per user data folder as a browser keeps them: sent with
//   each request by host, path, expiry and SameSite, taken from every answer
//   (redirects included); the persistent ones in
//   <user data folder>\EBWebView\Default\Network\Cookies.json, so that they
//   outlive the program, the session ones only while the process lives.
//   AddScriptToExecuteOnDocumentCreated completes a moment later; a document
//   lists the scripts whose addition had completed when it was created.
//   Any call from another thread than the window's is refused with
//   RPC_E_WRONG_THREAD, as the runtime refuses it, and logged as "wrong_thread".
//   A message loop run from inside one of its events or completions (a modal
//   box, a dialog), which the runtime's threading model does not allow, is
//   logged as "nested_loop"; the program's ShellExecuteW and MessageBoxW calls
//   are logged with "in_handler" saying whether they came from inside one.
//   A browser process that ends keeps its user data folder until, a moment
//   later, BrowserProcessExited is raised; an environment asked for on that
//   folder before then fails ("environment_refused").
// It is driven by the test through files dropped into the folder "control"
// beside this DLL (one JSON object per file, taken in name order and removed),
// read on a timer on the window's thread:
//   {"op":"message","source":URL,"string":TEXT}  a web message as the page's
//   {"op":"message","source":URL,"json":JSON}    script posts it (a string or any JSON)
//   {"op":"navigate","uri":URL,"user":true}      the page moves itself (a link, location)
//   {"op":"submit","fields":{NAME:VALUE...},"action":A}
//                                                 the user fills in and sends a form of the page
//                                                 (the one whose action is A, else the first);
//                                                 a field it does not have is refused
//   {"op":"same_document","uri":URL}             pushState or a fragment
//   {"op":"new_window","uri":URL}                window.open or target=_blank
//   {"op":"crash","kind":1}                      the page's process ends (ProcessFailedKind; 0:
//                                                 the browser's, which ends the web view)
//   {"op":"hang","ms":T,"every_ms":E}            the page's process does not respond for T ms:
//                                                 ProcessFailed (unresponsive) every E ms (2000)
//                                                 until then, or until a new document
//   {"op":"frame_navigate","uri":URL,"user":B}   a frame of the page moves (FrameNavigationStarting)
//   {"op":"download","uri":URL,"path":PATH}      the page starts a download; PATH: the runtime's
//                                                 own choice of where it goes
//   {"op":"context_menu","editable":B,"selection":B,"items":[NAME...]}
//                                                 the user asks for the context menu
// Everything the program does and every event raised is appended as one JSON
// line to "fake_webview2.log" beside this DLL. "fake_webview2.json" there, when
// present, makes the runtime fail on purpose, read at every creation:
// {"environment_error":HRESULT, "controller_error":HRESULT}, each for every
// creation from then on, or for only the next N with "environment_failures":N,
// "controller_failures":N.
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
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdint>
#include <cstring>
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
#include "webview2_later.hpp"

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

namespace wv2 = sv::platform::wv2;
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

    // Whether the caller runs inside one of the runtime's events or completions.
    bool in_handler() const { return depth_ > 0 && GetCurrentThreadId() == thread_; }

    std::function<void()> on_timer;

private:
    // Runs one of the runtime's own steps. Its messages arriving while a step
    // is still running mean the program pumps messages inside an event
    // handler: they are left for when the step has returned.
    template <class F>
    void step(F&& f) {
        if (depth_ > 0) {
            if (!nested_seen_) record({{"nested_loop", true}});
            nested_seen_ = true;
            deferred_ = true;
            return;
        }
        ++depth_;
        f();
        --depth_;
        nested_seen_ = false;
        if (std::exchange(deferred_, false)) PostMessageW(hwnd_, WM_APP + 7, 0, 0);
    }

    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        Dispatcher& d = get();
        if (msg == WM_APP + 7) {
            d.step([&d] {
                for (;;) {
                    std::function<void()> fn;
                    {
                        std::lock_guard lock(d.mu_);
                        if (d.queue_.empty()) return;
                        fn = std::move(d.queue_.front());
                        d.queue_.pop_front();
                    }
                    fn();
                }
            });
            return 0;
        }
        if (msg == WM_TIMER) {
            d.step([&d] {
                if (d.on_timer) d.on_timer();
            });
            return 0;
        }
        return DefWindowProcW(h, msg, w, l);
    }

    DWORD thread_ = 0;
    HWND hwnd_ = nullptr;
    int depth_ = 0;
    bool nested_seen_ = false, deferred_ = false;
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
};

// ---------------------------------------------------------------- what the program does around the runtime

// The program's own calls of ShellExecuteW and MessageBoxW, logged with where
// they came from: the runtime's threading model allows neither a browser
// being started nor a modal box inside one of its events. Found by name in
// the program's import table and passed on to the system's.
using ShellExecuteFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
ShellExecuteFn real_shell_execute = nullptr;
MessageBoxFn real_message_box = nullptr;

HINSTANCE WINAPI logged_shell_execute(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR params, LPCWSTR dir, INT show) {
    record({{"call", "ShellExecuteW"}, {"verb", utf8(verb)}, {"file", utf8(file)},
            {"in_handler", Dispatcher::get().in_handler()}});
    return real_shell_execute(hwnd, verb, file, params, dir, show);
}

int WINAPI logged_message_box(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    record({{"call", "MessageBoxW"}, {"caption", utf8(caption)}, {"text", utf8(text)}, {"owned", owner != nullptr},
            {"in_handler", Dispatcher::get().in_handler()}});
    const int answer = real_message_box(owner, text, caption, type);
    record({{"event", "MessageBoxW.answered"}, {"caption", utf8(caption)}, {"answer", answer}});
    return answer;
}

void redirect_import(const char* dll, const char* name, void* replacement, void** original) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress) return;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0 || !d->OriginalFirstThunk) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return;
            if (!*original) *original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
        }
    }
}

void watch_program() {
    static bool done = false;
    if (std::exchange(done, true)) return;
    redirect_import("shell32.dll", "ShellExecuteW", reinterpret_cast<void*>(&logged_shell_execute),
                    reinterpret_cast<void**>(&real_shell_execute));
    redirect_import("user32.dll", "MessageBoxW", reinterpret_cast<void*>(&logged_message_box),
                    reinterpret_cast<void**>(&real_message_box));
}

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

class Deferral final : public Object<wv2::ICoreWebView2Deferral> {
public:
    explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (!on_own_thread("Deferral.Complete")) return RPC_E_WRONG_THREAD;
        if (auto d = std::exchange(done_, nullptr)) d();
        return S_OK;
    }

private:
    const char* kind_name() const override { return "Deferral"; }
    std::function<void()> done_;
};

class DownloadOperation final : public Object<wv2::ICoreWebView2DownloadOperation> {
public:
    explicit DownloadOperation(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* s) override { return out_string(uri_, s); }

private:
    const char* kind_name() const override { return "DownloadOperation"; }
    std::wstring uri_;
};

// The download goes on as these say once the handler has returned, or once
// the deferral it took is completed.
class DownloadArgs final : public Object<wv2::ICoreWebView2DownloadStartingEventArgs> {
public:
    DownloadArgs(const std::wstring& uri, const std::wstring& suggested)
        : path(suggested), operation_(new DownloadOperation(uri), false), uri_(uri) {}
    HRESULT STDMETHODCALLTYPE get_DownloadOperation(wv2::ICoreWebView2DownloadOperation** op) override {
        if (!op) return E_POINTER;
        *op = operation_.get();
        (*op)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* b) override { return b ? (*b = cancel, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL b) override {
        if (!decided_) cancel = b;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* s) override { return out_string(path, s); }
    HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR s) override {
        if (!decided_) path = s ? s : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* b) override { return b ? (*b = handled, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL b) override {
        if (!decided_) handled = b;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(wv2::ICoreWebView2Deferral** d) override {
        if (!on_own_thread("DownloadStartingEventArgs.GetDeferral")) return RPC_E_WRONG_THREAD;
        if (!d) return E_POINTER;
        deferred_ = true;
        Ref<DownloadArgs> self(this);
        *d = new Deferral([self] { self->decide(true); });
        return S_OK;
    }

    // After the handler: decided now unless a deferral holds it open.
    void handler_returned() {
        if (!deferred_) decide(false);
    }

    BOOL cancel = FALSE, handled = FALSE;
    std::wstring path;

private:
    void decide(bool by_deferral) {
        if (std::exchange(decided_, true)) return;
        record({{"event", "download_decided"}, {"uri", utf8(uri_)}, {"cancelled", cancel != FALSE},
                {"path", utf8(path)}, {"handled", handled != FALSE}, {"by_deferral", by_deferral}});
    }
    const char* kind_name() const override { return "DownloadStartingEventArgs"; }
    Ref<DownloadOperation> operation_;
    std::wstring uri_;
    bool deferred_ = false, decided_ = false;
};

class MenuItem final : public Object<wv2::ICoreWebView2ContextMenuItem> {
public:
    explicit MenuItem(std::wstring name) : name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* s) override { return out_string(name_, s); }
    const std::wstring& name() const { return name_; }

private:
    const char* kind_name() const override { return "ContextMenuItem"; }
    std::wstring name_;
};

class MenuItems final : public Object<wv2::ICoreWebView2ContextMenuItemCollection> {
public:
    HRESULT STDMETHODCALLTYPE get_Count(UINT32* n) override {
        return n ? (*n = static_cast<UINT32>(items.size()), S_OK) : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 i, wv2::ICoreWebView2ContextMenuItem** item) override {
        if (!item) return E_POINTER;
        if (i >= items.size()) return E_INVALIDARG;
        *item = items[i].get();
        (*item)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 i) override {
        if (i >= items.size()) return E_INVALIDARG;
        items.erase(items.begin() + i);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InsertValueAtIndex(UINT32 i, wv2::ICoreWebView2ContextMenuItem* item) override {
        if (i > items.size() || !item) return E_INVALIDARG;
        // Only items of this runtime's own.
        items.insert(items.begin() + i, Ref<MenuItem>(static_cast<MenuItem*>(item)));
        return S_OK;
    }
    json names() const {
        json out = json::array();
        for (auto& i : items) out.push_back(utf8(i->name()));
        return out;
    }
    std::vector<Ref<MenuItem>> items;

private:
    const char* kind_name() const override { return "ContextMenuItemCollection"; }
};

class MenuTarget final : public Object<wv2::ICoreWebView2ContextMenuTarget> {
public:
    MenuTarget(bool editable, bool selection) : editable_(editable), selection_(selection) {}
    HRESULT STDMETHODCALLTYPE get_Kind(int* k) override { return k ? (*k = editable_ ? 0 : 3, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE get_IsEditable(BOOL* b) override { return b ? (*b = editable_, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE get_IsRequestedForMainFrame(BOOL* b) override { return b ? (*b = TRUE, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE get_HasSelection(BOOL* b) override { return b ? (*b = selection_, S_OK) : E_POINTER; }

private:
    const char* kind_name() const override { return "ContextMenuTarget"; }
    BOOL editable_, selection_;
};

class MenuArgs final : public Object<wv2::ICoreWebView2ContextMenuRequestedEventArgs> {
public:
    MenuArgs(std::vector<std::wstring> names, bool editable, bool selection)
        : items_(new MenuItems(), false), target_(new MenuTarget(editable, selection), false) {
        for (auto& n : names) items_->items.emplace_back(new MenuItem(n), false);
    }
    HRESULT STDMETHODCALLTYPE get_MenuItems(wv2::ICoreWebView2ContextMenuItemCollection** c) override {
        if (!c) return E_POINTER;
        *c = items_.get();
        (*c)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ContextMenuTarget(wv2::ICoreWebView2ContextMenuTarget** t) override {
        if (!t) return E_POINTER;
        *t = target_.get();
        (*t)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL b) override {
        handled = b;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* b) override { return b ? (*b = handled, S_OK) : E_POINTER; }
    json names() const { return items_->names(); }
    BOOL handled = FALSE;

private:
    const char* kind_name() const override { return "ContextMenuRequestedEventArgs"; }
    Ref<MenuItems> items_;
    Ref<MenuTarget> target_;
};

class ExitedArgs final : public Object<wv2::ICoreWebView2BrowserProcessExitedEventArgs> {
public:
    explicit ExitedArgs(wv2::BrowserProcessExitKind k) : kind_(k) {}
    HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(wv2::BrowserProcessExitKind* k) override {
        return k ? (*k = kind_, S_OK) : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* v) override {
        return v ? (*v = GetCurrentProcessId(), S_OK) : E_POINTER;
    }

private:
    const char* kind_name() const override { return "BrowserProcessExitedEventArgs"; }
    wv2::BrowserProcessExitKind kind_;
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
    std::vector<std::string> set_cookies;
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

// "scheme://host[:port]", the port left out where it is the scheme's own.
std::wstring origin_of(const Url& u) {
    const bool usual = (u.scheme == L"http" && u.port == 80) || (u.scheme == L"https" && u.port == 443);
    return u.scheme + L"://" + u.host + (usual ? L"" : L":" + std::to_wstring(u.port));
}

// One request as the runtime's network stack sends it: no redirect followed
// (each is a navigation of its own, shown to the program first) and no cookie
// handling of WinHTTP's (the profile's jar decides what is sent).
Fetched http_fetch(const Url& u, const std::wstring& method, const std::wstring& headers, const std::string& body) {
    Fetched r;
    HINTERNET s = WinHttpOpen(L"sv-fake-webview2", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET c = s ? WinHttpConnect(s, u.host.c_str(), u.port, 0) : nullptr;
    HINTERNET q = c ? WinHttpOpenRequest(c, method.c_str(), u.path.c_str(), nullptr, WINHTTP_NO_REFERER,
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
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(q, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    if (!WinHttpSendRequest(q, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                            static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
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
    for (DWORD index = 0;;) {
        wchar_t value[8192];
        DWORD value_size = sizeof value;
        const DWORD before = index;
        if (!WinHttpQueryHeaders(q, WINHTTP_QUERY_SET_COOKIE, WINHTTP_HEADER_NAME_BY_INDEX, value, &value_size,
                                 &index) ||
            index == before)
            break;
        r.set_cookies.push_back(utf8(std::wstring(value, value_size / sizeof(wchar_t))));
    }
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

// ---------------------------------------------------------------- cookies

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_ip(const std::string& host) {
    return !host.empty() && (host.find(':') != std::string::npos ||
                             host.find_first_not_of("0123456789.") == std::string::npos);
}

// What "same site" compares: the scheme and the registrable name (for the
// names tests use, the last two labels; an address or a single label whole).
std::string site_of(const std::wstring& uri) {
    auto u = crack(uri);
    if (!u) return utf8(uri);
    std::string host = utf8(u->host);
    if (!is_ip(host)) {
        const auto last = host.rfind('.');
        if (last != std::string::npos && last > 0) {
            const auto before = host.rfind('.', last - 1);
            if (before != std::string::npos) host = host.substr(before + 1);
        }
    }
    return utf8(u->scheme) + "://" + host;
}

// A path without its query or fragment.
std::string bare_path(const Url& u) {
    std::string p = utf8(u.path);
    p = p.substr(0, p.find_first_of("?#"));
    return p.empty() ? "/" : p;
}

long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), as Unix seconds; nullopt when unreadable.
std::optional<long long> http_date(const std::string& text) {
    SYSTEMTIME st{};
    if (!WinHttpTimeToSystemTime(wide(text).c_str(), &st)) return std::nullopt;
    FILETIME ft{};
    if (!SystemTimeToFileTime(&st, &ft)) return std::nullopt;
    const unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<long long>(t / 10000000ULL) - 11644473600LL;
}

struct Cookie {
    std::string name, value, host, path, same_site;  // same_site: "strict", "lax" or "none"
    long long expires = 0;                          // Unix seconds; 0: ends with the browser's session
    bool host_only = true, secure = false, http_only = false;
};

// A profile's cookies, as the runtime keeps them for its user data folder: the
// persistent ones in a file there, written whole at every change (the real
// runtime's browser process outlives the program's end and writes them out
// then; this one lives in the program), the session ones in memory until the
// process ends. Used on the window's thread only.
class Jar {
public:
    explicit Jar(std::wstring folder) {
        if (folder.empty()) return;  // no folder: nothing outlives the process
        dir_ = folder + L"\\EBWebView\\Default\\Network";
        file_ = dir_ + L"\\Cookies.json";
        auto text = read_whole(file_);
        if (!text) return;
        const json stored = json::parse(*text, nullptr, false);
        if (!stored.is_array()) return;
        for (const auto& c : stored) {
            if (!c.is_object()) continue;
            Cookie k{c.value("name", ""), c.value("value", ""), c.value("host", ""), c.value("path", "/"),
                     c.value("same_site", "lax"), c.value("expires", 0LL), c.value("host_only", true),
                     c.value("secure", false), c.value("http_only", false)};
            if (k.expires > now_seconds()) cookies_.push_back(std::move(k));
        }
    }

    // One Set-Cookie line of an answer from `u` (RFC 6265's storage model and
    // the engine's rule for SameSite=None). Every request here is a top-level
    // navigation, whose answers may set cookies of any SameSite.
    void take(const Url& u, const std::string& line) {
        const std::string host = utf8(u.host);
        std::vector<std::string> parts;
        for (std::size_t at = 0;;) {
            const auto semi = line.find(';', at);
            parts.push_back(line.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
            if (semi == std::string::npos) break;
            at = semi + 1;
        }
        const auto eq = parts[0].find('=');
        if (eq == std::string::npos) return refuse(line, "no name=value");
        Cookie c;
        c.name = trimmed(parts[0].substr(0, eq));
        c.value = trimmed(parts[0].substr(eq + 1));
        if (c.name.empty()) return refuse(line, "no name");
        c.host = host;
        std::optional<long long> max_age, expires;
        std::string same_site, domain;
        bool path_given = false;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const auto e = parts[i].find('=');
            const std::string key = lower(trimmed(parts[i].substr(0, e)));
            const std::string value = e == std::string::npos ? "" : trimmed(parts[i].substr(e + 1));
            if (key == "max-age") {
                char* end = nullptr;
                const long long n = std::strtoll(value.c_str(), &end, 10);
                if (!value.empty() && end && *end == '\0') max_age = n;
            } else if (key == "expires") {
                expires = http_date(value);
            } else if (key == "domain") {
                domain = lower(value);
                if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
            } else if (key == "path") {
                if (!value.empty() && value[0] == '/') {
                    c.path = value;
                    path_given = true;
                }
            } else if (key == "secure") {
                c.secure = true;
            } else if (key == "httponly") {
                c.http_only = true;
            } else if (key == "samesite") {
                same_site = lower(value);
            }
        }
        if (!path_given) {
            const std::string p = bare_path(u);
            const auto slash = p.rfind('/');
            c.path = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
        }
        if (!domain.empty()) {
            if (domain != host && (is_ip(host) || !ends_with(host, "." + domain)))
                return refuse(line, "a domain that is not the page's");
            c.host = domain;
            c.host_only = domain == host;
        }
        c.same_site = same_site == "strict" || same_site == "none" ? same_site : "lax";
        if (c.same_site == "none" && !c.secure) return refuse(line, "SameSite=None without Secure");
        const long long now = now_seconds();
        if (max_age)
            c.expires = *max_age <= 0 ? -1 : now + *max_age;
        else if (expires)
            c.expires = *expires <= now ? -1 : *expires;
        const bool was_persistent = erase(c);
        if (c.expires < 0) {
            record({{"event", "cookie_removed"}, {"name", c.name}, {"host", c.host}});
            if (was_persistent) save();
            return;
        }
        record({{"event", "cookie_stored"}, {"name", c.name}, {"host", c.host}, {"path", c.path},
                {"persistent", c.expires > 0}, {"same_site", c.same_site}, {"http_only", c.http_only}});
        const bool persistent = c.expires > 0;
        cookies_.push_back(std::move(c));
        if (persistent || was_persistent) save();
    }

    // The Cookie header for a request to `u`; the names sent go to `names`.
    // This runtime speaks plain http only, so Secure cookies are never sent.
    std::string header(const Url& u, const std::string& method, bool cross_site, json& names) {
        const std::string host = utf8(u.host), path = bare_path(u);
        const long long now = now_seconds();
        std::vector<const Cookie*> out;
        for (const auto& c : cookies_) {
            if (c.expires > 0 && c.expires <= now) continue;
            if (c.host_only ? host != c.host : host != c.host && !ends_with(host, "." + c.host)) continue;
            const bool path_ok = path == c.path || (path.compare(0, c.path.size(), c.path) == 0 &&
                                                    (ends_with(c.path, "/") || path[c.path.size()] == '/'));
            if (!path_ok || c.secure) continue;
            if (cross_site && (c.same_site == "strict" || (c.same_site == "lax" && method != "GET"))) continue;
            out.push_back(&c);
        }
        std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->path.size() > b->path.size(); });
        std::string text;
        for (auto* c : out) {
            if (!text.empty()) text += "; ";
            text += c->name + "=" + c->value;
            names.push_back(c->name);
        }
        return text;
    }

private:
    void refuse(const std::string& line, const char* why) {
        const auto eq = line.find('=');
        record({{"event", "cookie_refused"}, {"name", trimmed(line.substr(0, eq))}, {"why", why}});
    }

    // Removes the cookie of the same name, host and path; whether it was a persistent one.
    bool erase(const Cookie& c) {
        bool persistent = false;
        cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                      [&](const Cookie& k) {
                                          const bool same = k.name == c.name && k.host == c.host && k.path == c.path;
                                          if (same && k.expires > 0) persistent = true;
                                          return same;
                                      }),
                       cookies_.end());
        return persistent;
    }

    void save() {
        if (file_.empty()) return;
        json out = json::array();
        for (const auto& c : cookies_)
            if (c.expires > 0)
                out.push_back({{"name", c.name}, {"value", c.value}, {"host", c.host}, {"path", c.path},
                               {"same_site", c.same_site}, {"expires", c.expires}, {"host_only", c.host_only},
                               {"secure", c.secure}, {"http_only", c.http_only}});
        for (std::size_t at = dir_.find_first_of(L"\\/", 3); at != std::wstring::npos;
             at = dir_.find_first_of(L"\\/", at + 1))
            CreateDirectoryW(dir_.substr(0, at).c_str(), nullptr);
        CreateDirectoryW(dir_.c_str(), nullptr);
        // Whole or not at all: a new file put in the old one's place.
        const std::wstring tmp = file_ + L".tmp";
        const std::string text = out.dump(1);
        HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return;
        DWORD wrote = 0;
        const bool ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) &&
                        wrote == text.size() && FlushFileBuffers(f);
        CloseHandle(f);
        if (!ok || !MoveFileExW(tmp.c_str(), file_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            DeleteFileW(tmp.c_str());
    }

    std::wstring dir_, file_;
    std::vector<Cookie> cookies_;
};

// One jar per user data folder and process, as one browser process serves
// every environment made on the same folder.
Jar& jar_for(const std::wstring& folder) {
    static std::vector<std::pair<std::wstring, std::unique_ptr<Jar>>> jars;
    std::wstring key = folder;
    std::transform(key.begin(), key.end(), key.begin(), ::towlower);
    for (auto& [k, j] : jars)
        if (k == key) return *j;
    jars.emplace_back(key, std::make_unique<Jar>(folder));
    return *jars.back().second;
}

// ---------------------------------------------------------------- forms

// The part of a tag's text that is the attribute `name`'s value, or nullopt.
std::optional<std::string> attribute(const std::string& tag, const std::string& name) {
    const std::string t = lower(tag);
    for (std::size_t at = 0; (at = t.find(name, at)) != std::string::npos; at += name.size()) {
        if (at == 0 || !std::isspace(static_cast<unsigned char>(t[at - 1]))) continue;
        std::size_t v = at + name.size();
        while (v < t.size() && std::isspace(static_cast<unsigned char>(t[v]))) ++v;
        if (v >= t.size() || t[v] != '=') continue;
        ++v;
        while (v < t.size() && std::isspace(static_cast<unsigned char>(t[v]))) ++v;
        if (v < t.size() && (t[v] == '"' || t[v] == '\'')) {
            const auto end = t.find(t[v], v + 1);
            if (end == std::string::npos) return std::nullopt;
            return tag.substr(v + 1, end - v - 1);
        }
        const auto end = t.find_first_of(" \t\r\n>", v);
        return tag.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
    return std::nullopt;
}

std::string unescape_html(std::string s) {
    static const std::pair<const char*, const char*> named[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (auto [from, to] : named)
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::strlen(to))
            s.replace(at, std::strlen(from), to);
    return s;
}

struct Form {
    std::string action, method, inner;
};

// The forms of a document: each <form> tag's action and method, and what it encloses.
std::vector<Form> forms_of(const std::string& html) {
    std::vector<Form> out;
    const std::string l = lower(html);
    for (std::size_t at = 0; (at = l.find("<form", at)) != std::string::npos;) {
        const auto tag_end = l.find('>', at);
        if (tag_end == std::string::npos) break;
        const auto close = l.find("</form", tag_end);
        const std::string tag = html.substr(at, tag_end - at);
        Form f{unescape_html(attribute(tag, "action").value_or("")), lower(attribute(tag, "method").value_or("get")),
               html.substr(tag_end + 1, (close == std::string::npos ? l.size() : close) - tag_end - 1)};
        out.push_back(std::move(f));
        at = tag_end;
    }
    return out;
}

// application/x-www-form-urlencoded, as a browser encodes UTF-8 text.
std::string form_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
        if (std::isalnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_')
            out += static_cast<char>(ch);
        else if (ch == ' ')
            out += '+';
        else
            out += {'%', hex[ch >> 4], hex[ch & 15]};
    }
    return out;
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

// The web view as a runtime of 94 and later has it: every revision up to the
// context menu's answers QueryInterface.
class WebView final
    : public Object<wv2::ICoreWebView2_11, wv2::ICoreWebView2_10, wv2::ICoreWebView2_9, wv2::ICoreWebView2_8,
                    wv2::ICoreWebView2_7, wv2::ICoreWebView2_6, wv2::ICoreWebView2_5, wv2::ICoreWebView2_4,
                    wv2::ICoreWebView2_3, wv2::ICoreWebView2_2, wv2::ICoreWebView2> {
public:
    explicit WebView(Jar& jar) : settings_(new Settings(), false), jar_(jar) { live_views.push_back(this); }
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
    SV_EVENT(FrameNavigationStarting, frame_starting_, ICoreWebView2NavigationStartingEventHandler)
    SV_EVENT(DownloadStarting, downloads_, ICoreWebView2DownloadStartingEventHandler)
    SV_EVENT(ContextMenuRequested, menus_, ICoreWebView2ContextMenuRequestedEventHandler)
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
        ++hang_;
    }
    bool closed() const { return closed_; }

    // ---- what the test makes the page do (on the window's thread)

    void control(const json& c) {
        const std::string op = c.value("op", "");
        if (op == "message") return web_message(c);
        if (op == "navigate") {
            Nav nav{next_nav(), wide(c.value("uri", "")), c.value("user", true), false, std::nullopt, 0};
            nav.initiator = source_;
            return begin(std::move(nav));
        }
        if (op == "submit") return submit(c);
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
            // The browser's processes are gone: this web view is closed for good.
            if (kind == wv2::browser_process_exited) browser_ended(this);
            return;
        }
        if (op == "hang") {
            const int gen = ++hang_;
            const auto until = GetTickCount64() + c.value("ms", 20000);
            unresponsive(gen, until, std::max(100, c.value("every_ms", 2000)));
            return;
        }
        if (op == "frame_navigate") {
            const std::wstring uri = wide(c.value("uri", ""));
            const bool user = c.value("user", false);
            Ref<StartingArgs> a(new StartingArgs(uri, user, false, next_nav()), false);
            frame_starting_.raise([&](auto* h) { h->Invoke(this, a.get()); });
            record({{"event", "FrameNavigationStarting"}, {"uri", utf8(uri)}, {"user", user},
                    {"cancelled", a->cancel != FALSE}, {"handlers", frame_starting_.size()}});
            return;
        }
        if (op == "download") {
            Ref<DownloadArgs> a(new DownloadArgs(wide(c.value("uri", "")), wide(c.value("path", ""))), false);
            record({{"event", "DownloadStarting"}, {"uri", c.value("uri", "")}, {"handlers", downloads_.size()}});
            downloads_.raise([&](auto* h) { h->Invoke(this, a.get()); });
            a->handler_returned();
            return;
        }
        if (op == "context_menu") {
            std::vector<std::wstring> names;
            for (const auto& n : c.value("items", json::array())) names.push_back(wide(n.get<std::string>()));
            Ref<MenuArgs> a(new MenuArgs(names, c.value("editable", false), c.value("selection", false)), false);
            menus_.raise([&](auto* h) { h->Invoke(this, a.get()); });
            record({{"event", "ContextMenuRequested"}, {"items", a->names()}, {"handled", a->handled != FALSE},
                    {"handlers", menus_.size()}});
            return;
        }
        record({{"control_unknown", c}});
    }

    static void (*browser_ended)(WebView* view);

private:
    const char* kind_name() const override { return "ICoreWebView2"; }

    struct Nav {
        Nav(UINT64 id, std::wstring uri, bool user, bool redirected, std::optional<std::string> html, int redirects)
            : id(id), uri(std::move(uri)), user(user), redirected(redirected), html(std::move(html)),
              redirects(redirects) {}
        UINT64 id;
        std::wstring uri;
        bool user, redirected;
        std::optional<std::string> html;
        int redirects;
        std::string method = "GET", body;
        // The document that started it (a link, a form); none when the program did.
        std::wstring initiator;
        // Once a hop leaves the initiator's site, the rest of the chain is cross-site.
        bool cross_site = false;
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
        if (!nav.initiator.empty() && site_of(nav.initiator) != site_of(nav.uri)) nav.cross_site = true;
        std::wstring headers;
        json sent = json::array();
        const std::string cookies = jar_.header(*u, nav.method, nav.cross_site, sent);
        if (!cookies.empty()) headers += L"Cookie: " + wide(cookies) + L"\r\n";
        if (nav.method == "POST") {
            // As a browser submits a form: the page's origin, and its address within that origin.
            auto from = crack(nav.initiator);
            headers += L"Content-Type: application/x-www-form-urlencoded\r\n";
            headers += L"Origin: " + (from ? origin_of(*from) : std::wstring(L"null")) + L"\r\n";
            if (from && origin_of(*from) == origin_of(*u)) headers += L"Referer: " + nav.initiator + L"\r\n";
        }
        record({{"event", "request"}, {"uri", utf8(nav.uri)}, {"id", nav.id}, {"method", nav.method},
                {"cookies_sent", sent}, {"cross_site", nav.cross_site}});
        Ref<WebView> self(this);
        detached([self, nav, url = *u, headers]() mutable {
            Fetched f = http_fetch(url, wide(nav.method), headers, nav.body);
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
        record({{"event", "fetched"}, {"uri", utf8(nav.uri)}, {"method", nav.method}, {"ok", f.ok},
                {"status", f.status}, {"error", f.error}, {"location", utf8(f.location)}});
        if (!f.ok) return complete(nav.id, false, CANNOT_CONNECT, "cannot connect");
        if (auto u = crack(nav.uri))
            for (const auto& line : f.set_cookies) jar_.take(*u, line);
        if (f.status >= 300 && f.status < 400 && !f.location.empty()) {
            if (nav.redirects >= 10) return complete(nav.id, false, 15, "too many redirects");
            Nav next{nav.id, resolve(nav.uri, f.location), nav.user, true, std::nullopt, nav.redirects + 1};
            // 307 and 308 repeat the request as it was; the others go on with a GET.
            if (f.status == 307 || f.status == 308) {
                next.method = nav.method;
                next.body = nav.body;
            }
            next.initiator = nav.initiator;
            next.cross_site = nav.cross_site;
            current_nav_ = 0;  // the same navigation goes on
            return begin(std::move(next));
        }
        commit(nav, f.body, f.status, "network");
    }

    // The runtime's reports for a page that does not respond, every few seconds
    // while it lasts; a new document (a new renderer) ends it.
    void unresponsive(int gen, ULONGLONG until, int every_ms) {
        if (gen != hang_ || closed_ || GetTickCount64() >= until) {
            if (gen == hang_) record({{"event", "hang_over"}, {"uri", utf8(source_)}});
            return;
        }
        record({{"event", "ProcessFailed"}, {"kind", static_cast<int>(wv2::render_process_unresponsive)},
                {"uri", utf8(source_)}});
        Ref<FailedArgs> a(new FailedArgs(wv2::render_process_unresponsive), false);
        failed_.raise([&](auto* h) { h->Invoke(this, a.get()); });
        Ref<WebView> self(this);
        Dispatcher::get().post_later(every_ms, [self, gen, until, every_ms] { self->unresponsive(gen, until, every_ms); });
    }

    void commit(const Nav& nav, const std::string& content, int status, const char* how) {
        ++hang_;
        const bool changed = nav.uri != source_;
        source_ = nav.uri;
        html_ = nav.html;
        content_ = content;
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

    // The user fills in a form of the page and sends it: {"fields": {name: value}}
    // into the form whose action is "action", or the page's first. Only fields
    // the form has can be filled in, as a user can only type into what is there.
    void submit(const json& c) {
        const char* refused = closed_ ? "closed" : crashed_ ? "the page's process is gone" : doc_ == 0 ? "no document"
                                                                                                     : nullptr;
        const auto forms = forms_of(content_);
        const Form* form = nullptr;
        for (const auto& f : forms)
            if (!c.contains("action") || f.action == c.value("action", "")) {
                form = &f;
                break;
            }
        if (!refused && !form) refused = "no such form on the page";
        const json fields = c.contains("fields") && c.at("fields").is_object() ? c.at("fields") : json::object();
        std::string body;
        if (!refused)
            for (const auto& [name, value] : fields.items()) {
                if (form->inner.find("name=\"" + name + "\"") == std::string::npos) {
                    refused = "a field the form does not have";
                    break;
                }
                if (!body.empty()) body += '&';
                body += form_encode(name) + "=" + form_encode(value.is_string() ? value.get<std::string>() : value.dump());
            }
        if (refused) {
            record({{"event", "submit_refused"}, {"uri", utf8(source_)}, {"why", refused}});
            return;
        }
        std::wstring target = form->action.empty() ? source_ : resolve(source_, wide(form->action));
        Nav nav{next_nav(), target, true, false, std::nullopt, 0};
        nav.initiator = source_;
        if (form->method == "post") {
            nav.method = "POST";
            nav.body = body;
        } else {
            nav.uri = target.substr(0, target.find_first_of(L"?#")) + L"?" + wide(body);
        }
        record({{"event", "submit"}, {"uri", utf8(nav.uri)}, {"method", nav.method}, {"fields", fields.size()}});
        begin(std::move(nav));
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
    Jar& jar_;
    std::wstring source_ = L"about:blank";
    std::optional<std::string> html_;
    std::string content_;
    UINT64 nav_ids_ = 0, current_nav_ = 0, doc_ = 0;
    bool crashed_ = false, closed_ = false;
    int script_ids_ = 0, hang_ = 0;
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
    Handlers<wv2::ICoreWebView2NavigationStartingEventHandler> frame_starting_;
    Handlers<wv2::ICoreWebView2DownloadStartingEventHandler> downloads_;
    Handlers<wv2::ICoreWebView2ContextMenuRequestedEventHandler> menus_;
};

void (*WebView::browser_ended)(WebView* view) = nullptr;

// ---------------------------------------------------------------- controller and environment

class Controller final : public Object<wv2::ICoreWebView2Controller> {
public:
    Controller(HWND parent, Jar& jar) : parent_(parent), view_(new WebView(jar), false) {}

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

// A failure asked for in fake_webview2.json: `error` for every creation, or
// for the first `count` of them when it is given.
HRESULT planned_failure(const char* error, const char* count, int& made) {
    const json cfg = fake_config();
    if (!cfg.contains(error)) return S_OK;
    const int n = made++;
    if (cfg.contains(count) && n >= cfg.value(count, 0)) return S_OK;
    return static_cast<HRESULT>(cfg.value(error, 0LL));
}
int controllers_made = 0, environments_made = 0;

class Environment;
std::vector<Environment*> live_environments;  // on the window's thread
// User data folders whose browser process is still ending.
std::vector<std::wstring> folders_ending;

bool folder_ending(const std::wstring& folder) {
    return std::find(folders_ending.begin(), folders_ending.end(), folder) != folders_ending.end();
}

// After the browser process ended, its processes take a moment to end too.
constexpr int BROWSER_EXIT_MS = 1500;

class Environment final
    : public Object<wv2::ICoreWebView2Environment5, wv2::ICoreWebView2Environment4, wv2::ICoreWebView2Environment3,
                    wv2::ICoreWebView2Environment2, wv2::ICoreWebView2Environment> {
public:
    explicit Environment(std::wstring folder) : folder_(std::move(folder)) { live_environments.push_back(this); }
    ~Environment() override {
        live_environments.erase(std::remove(live_environments.begin(), live_environments.end(), this),
                                live_environments.end());
    }

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (!on_own_thread("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
        const bool is_window = IsWindow(parent) != FALSE;
        record({{"call", "CreateCoreWebView2Controller"}, {"parent_is_window", is_window}});
        if (!handler) return E_INVALIDARG;
        if (!is_window) return E_INVALIDARG;
        Ref<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
        const HRESULT fail = planned_failure("controller_error", "controller_failures", controllers_made);
        Ref<Environment> self(this);
        Dispatcher::get().post([self, h, parent, fail] {
            if (FAILED(fail)) {
                record({{"event", "CreateCoreWebView2Controller.completed"}, {"hr", hr_text(fail)}});
                h->Invoke(fail, nullptr);
                return;
            }
            Ref<Controller> c(new Controller(parent, jar_for(self->folder())), false);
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

    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(wv2::ICoreWebView2BrowserProcessExitedEventHandler* h,
                                                       wv2::EventToken* t) override {
        if (!on_own_thread("add_BrowserProcessExited")) return RPC_E_WRONG_THREAD;
        if (!h) return E_INVALIDARG;
        exited_.add(h, t);
        record({{"call", "add_BrowserProcessExited"}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(wv2::EventToken t) override {
        if (!on_own_thread("remove_BrowserProcessExited")) return RPC_E_WRONG_THREAD;
        exited_.remove(t);
        record({{"call", "remove_BrowserProcessExited"}});
        return S_OK;
    }

    const std::wstring& folder() const { return folder_; }

    void browser_exited() {
        record({{"event", "BrowserProcessExited"}, {"handlers", exited_.size()}});
        Ref<ExitedArgs> a(new ExitedArgs(wv2::browser_exit_failed), false);
        exited_.raise([&](auto* h) { h->Invoke(this, a.get()); });
    }

private:
    const char* kind_name() const override { return "Environment"; }
    std::wstring folder_;
    Handlers<wv2::ICoreWebView2BrowserProcessExitedEventHandler> exited_;
};

// The browser process of every web view ended: they are all closed, and their
// user data folder is free again only once its processes are gone.
void end_browser(WebView*) {
    for (WebView* v : live_views) v->close();
    std::vector<Ref<Environment>> envs;
    for (Environment* e : live_environments) {
        envs.emplace_back(e);
        if (!folder_ending(e->folder())) folders_ending.push_back(e->folder());
    }
    Dispatcher::get().post_later(BROWSER_EXIT_MS, [envs] {
        for (auto& e : envs)
            folders_ending.erase(std::remove(folders_ending.begin(), folders_ending.end(), e->folder()),
                                 folders_ending.end());
        for (auto& e : envs) e->browser_exited();
    });
}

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
    WebView::browser_ended = end_browser;
    watch_program();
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
    const std::wstring folder = user_data_folder ? user_data_folder : L"";
    HRESULT fail = planned_failure("environment_error", "environment_failures", environments_made);
    // The folder is still held by the browser process that is ending.
    if (SUCCEEDED(fail) && folder_ending(folder)) {
        record({{"event", "environment_refused"}, {"user_data_folder", utf8(folder)}});
        fail = E_ABORT;
    }
    d.post([h, fail, folder] {
        record({{"event", "environment.completed"}, {"hr", hr_text(fail)}});
        if (FAILED(fail)) {
            h->Invoke(fail, nullptr);
            return;
        }
        Ref<Environment> env(new Environment(folder), false);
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
