// Console input and output for the set-up wizard and the roles. A console
// gets UTF-16 through the console API (the C runtime's printf and cout would
// turn Korean into the console's code page, or into "?"); pipes and files get
// the UTF-8 bytes.
#include "console.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

#include "utf16.hpp"  // windows.h, before the shell's header

#include <shellapi.h>

namespace sv::platform {

namespace {

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

bool usable(HANDLE h) { return h && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN; }

std::mutex output_mutex;  // one text at a time, whole

void write_to(DWORD which, std::string_view utf8) {
    if (utf8.empty()) return;
    const std::lock_guard lock(output_mutex);
    const HANDLE h = ::GetStdHandle(which);
    if (!h || h == INVALID_HANDLE_VALUE) return;
    if (is_console(h)) {
        const std::wstring text = win::widen(utf8);
        std::size_t done = 0;
        while (done < text.size()) {
            // In parts: older consoles refuse one large write.
            const DWORD part = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
            DWORD n = 0;
            if (!::WriteConsoleW(h, text.data() + done, part, &n, nullptr) || n == 0) return;
            done += n;
        }
        return;
    }
    std::size_t done = 0;
    while (done < utf8.size()) {
        DWORD n = 0;
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(utf8.size() - done, 1 << 20));
        if (!::WriteFile(h, utf8.data() + done, part, &n, nullptr) || n == 0) return;
        done += n;
    }
}

// ------------------------------------------------------------------ echo off

// The console's input mode to put back when Ctrl-C, Ctrl-Break or closing the
// window ends the process during a hidden read: the mode belongs to the
// console, which outlives us, and the user's shell would be left silent.
std::atomic<HANDLE> g_hidden_input{nullptr};
std::atomic<DWORD> g_saved_mode{0};

BOOL WINAPI restore_on_end(DWORD) {
    if (const HANDLE h = g_hidden_input.load()) ::SetConsoleMode(h, g_saved_mode.load());
    return FALSE;  // the default handling (or the caller's own) goes on
}

class EchoOff {
public:
    explicit EchoOff(HANDLE in) : in_(in) {
        DWORD mode = 0;
        if (!::GetConsoleMode(in_, &mode)) return;
        saved_ = mode;
        g_saved_mode = mode;
        g_hidden_input = in_;
        ::SetConsoleCtrlHandler(restore_on_end, TRUE);
        // Line input stays, so the console still edits the line; only its echo goes.
        active_ = ::SetConsoleMode(in_, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (active_) ::SetConsoleMode(in_, saved_);
        g_hidden_input = nullptr;
        ::SetConsoleCtrlHandler(restore_on_end, FALSE);
        // The user's Enter was not echoed either.
        if (active_) write_to(STD_OUTPUT_HANDLE, "\n");
    }

private:
    HANDLE in_;
    DWORD saved_ = 0;
    bool active_ = false;
};

// ------------------------------------------------------------------ ending held

// While ending is held (EndingHeld): the first console event that came (its
// number + 1, 0 for none), and the thread in read_line, whose read it ends.
std::atomic<DWORD> g_held_event{0};
std::atomic<HANDLE> g_reader{nullptr};
// Set while nobody holds: what the handler of a closing console waits for.
HANDLE g_released = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);

BOOL WINAPI hold_ending(DWORD event) {
    DWORD none = 0;
    g_held_event.compare_exchange_strong(none, event + 1);
    // Ctrl-C ends a console read by itself; a read from a pipe waits on.
    if (const HANDLE reader = g_reader.load()) ::CancelSynchronousIo(reader);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;  // held
    // A closing console, log-off or shut-down ends the process once this
    // returns, or a few seconds after the event: those seconds are the holder's.
    if (g_released) ::WaitForSingleObject(g_released, 4500);
    return FALSE;
}

// ------------------------------------------------------------------ reading

std::optional<std::string> read_console_line(HANDLE in) {
    std::wstring line;
    for (;;) {
        wchar_t buf[1024];
        DWORD n = 0;
        if (!::ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr)) {
            // Ctrl-C ends the read this way while its handler runs (and, by
            // default, ends the process); one the caller ignores reads on.
            if (::GetLastError() == ERROR_OPERATION_ABORTED) {
                if (g_held_event.load()) return std::nullopt;
                ::Sleep(100);
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            if (line.empty()) return std::nullopt;
            break;
        }
        line.append(buf, n);
        if (line.back() == L'\n') break;
    }
    // Ctrl-Z at the start of a line is the end of typed input, as for the C runtime.
    if (!line.empty() && line.front() == L'\x1a') return std::nullopt;
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
    return win::narrow(line);
}

// The console window goes with this process: it made it, or the system made it for it alone.
bool g_own_console = false;

// What was read from a pipe or file beyond the line returned, for the next line.
std::string g_pending;
bool g_input_ended = false;
bool g_at_start = true;

std::optional<std::string> read_stream_line(HANDLE in) {
    for (;;) {
        if (g_at_start && g_pending.size() >= 3) {
            // A file saved by Notepad starts with a byte order mark, not an answer.
            if (g_pending.compare(0, 3, "\xEF\xBB\xBF") == 0) g_pending.erase(0, 3);
            g_at_start = false;
        }
        if (const auto nl = g_pending.find('\n'); nl != std::string::npos) {
            std::string line = g_pending.substr(0, nl);
            g_pending.erase(0, nl + 1);
            g_at_start = false;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (g_input_ended) {
            if (g_pending.empty()) return std::nullopt;
            std::string line = std::move(g_pending);
            g_pending.clear();
            if (g_at_start && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
            g_at_start = false;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        char buf[4096];
        DWORD n = 0;
        // The end of a pipe is ERROR_BROKEN_PIPE on Windows, success with
        // nothing read under Wine, and end of a file nothing read: all the end.
        if (!::ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) {
            if (g_held_event.load()) return std::nullopt;  // cancelled: the input goes on
            g_input_ended = true;
            continue;
        }
        g_pending.append(buf, n);
    }
}

void reopen_console() {
    // The new console's own handles, whatever the process was started with.
    const HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (in != INVALID_HANDLE_VALUE) ::SetStdHandle(STD_INPUT_HANDLE, in);
    if (out != INVALID_HANDLE_VALUE) {
        ::SetStdHandle(STD_OUTPUT_HANDLE, out);
        ::SetStdHandle(STD_ERROR_HANDLE, out);
    }
}

}  // namespace

bool stdin_is_terminal() { return is_console(::GetStdHandle(STD_INPUT_HANDLE)); }

namespace {

std::optional<std::string> read_input_line(HANDLE in, bool no_echo) {
    if (is_console(in)) {
        if (no_echo) {
            EchoOff quiet(in);
            return read_console_line(in);
        }
        return read_console_line(in);
    }
    return read_stream_line(in);
}

}  // namespace

std::optional<std::string> read_line(bool no_echo) {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!in || in == INVALID_HANDLE_VALUE) return std::nullopt;
    if (g_held_event.load()) return std::nullopt;
    // The handler cancels the read of this thread (a real handle: the pseudo
    // handle would be the handler's own thread there).
    HANDLE self = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, THREAD_TERMINATE,
                      FALSE, 0);
    g_reader = self;
    std::optional<std::string> line = read_input_line(in, no_echo);
    g_reader = nullptr;
    if (self) ::CloseHandle(self);
    if (g_held_event.load()) return std::nullopt;
    return line;
}

namespace {

std::mutex g_hold_mu;
int g_holders = 0;  // guarded by g_hold_mu

}  // namespace

EndingHeld::EndingHeld() {
    std::lock_guard lock(g_hold_mu);
    if (g_holders++ > 0) return;
    g_held_event = 0;
    if (g_released) ::ResetEvent(g_released);
    ::SetConsoleCtrlHandler(hold_ending, TRUE);
}

EndingHeld::~EndingHeld() {
    DWORD event = 0;
    {
        std::lock_guard lock(g_hold_mu);
        if (--g_holders > 0) return;
        ::SetConsoleCtrlHandler(hold_ending, FALSE);
        event = g_held_event.exchange(0);
        if (g_released) ::SetEvent(g_released);
    }
    // Nothing is left half done now: the process ends as the console's own
    // handling would have ended it.
    if (event) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool ending_requested() { return g_held_event.load() != 0; }

void console_utf8() {
    // A program of the GUI subsystem (selvarin.exe --setup) gets no console:
    // double-clicked, or started in a new console by the desktop app, it has
    // no usable standard handles and makes itself a console to ask in. Pipes,
    // files or a parent's console it was given are used as they are.
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    bool made = false;
    if (!usable(in) && !usable(out)) {
        if (::GetConsoleWindow() == nullptr) {
            if (!::AllocConsole()) return;
            made = true;
        }
        reopen_console();
    }
    // The console goes with this process when it made it, or when it is the
    // only process in a console window: the system made it for this one (from
    // the Start menu, by a double click, or a console of its own it was
    // started in). A terminal with no console window outlives it.
    // Decided at the first call: by a later one another process (a helper
    // attached to it) may share the console.
    static bool decided = false;
    if (decided) return;
    decided = true;
    DWORD list[2] = {};
    g_own_console = made || (::GetConsoleWindow() != nullptr && ::GetConsoleProcessList(list, 2) == 1);
}

bool console_closes_with_process() { return g_own_console; }

void write_stdout(std::string_view utf8) { write_to(STD_OUTPUT_HANDLE, utf8); }

void write_stderr(std::string_view utf8) { write_to(STD_ERROR_HANDLE, utf8); }

std::vector<std::string> arguments(int argc, char** argv) {
    // The narrow argv is in the ANSI code page, where Korean may be "?".
    int n = 0;
    if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
        std::vector<std::string> out;
        out.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) out.push_back(win::narrow(wide[i]));
        ::LocalFree(wide);
        return out;
    }
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace sv::platform
