// Administrator rights on Windows: whether this process has them, and running
// this program (or the agent's set-up) with them through the shell's "runas",
// which shows the system's elevation prompt. A set-up asked for by the desktop
// app runs in such a process of ours; its answers travel through a named pipe
// that only administrators (and SYSTEM) may open, never its command line, and
// the pipe is used only once the process at its other end is known to be the
// one that was started.
#include "admin.hpp"
#include "network.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

#include "command_line.hpp"
#include "utf16.hpp"  // windows.h, before the shell's headers

#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

namespace sv::platform {

namespace {

using win::Handle;

constexpr std::size_t MAX_MESSAGE = 16u << 20;
// How long the started process has to reach the pipe once the prompt is answered.
constexpr DWORD CONNECT_MS = 60'000;

std::wstring parameters(const std::vector<std::string>& args, std::size_t from = 0) {
    std::wstring out;
    for (std::size_t i = from; i < args.size(); ++i) {
        if (!out.empty()) out += L' ';
        out += win::quote_argument(win::widen(args[i]));
    }
    return out;
}

// Asks the shell to run `file` with administrator rights. The process's
// handle, or nullptr with the reason in `outcome` (declined or failed).
HANDLE ask_to_run(const std::wstring& file, const std::wstring& params, const std::wstring& cwd, int show,
                  ElevatedOutcome& outcome) {
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC: complete when the call returns (the prompt answered). NO_UI: a
    // failure is ours to word, not the shell's box.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.empty() ? nullptr : params.c_str();
    info.lpDirectory = cwd.empty() ? nullptr : cwd.c_str();
    info.nShow = show;
    const BOOL ok = ::ShellExecuteExW(&info);
    const DWORD err = ok ? 0 : ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (ok && info.hProcess) return info.hProcess;
    if (ok) {
        // Handed to something that gives no process (a document, say).
        outcome.end = ElevatedEnd::failed;
        outcome.error = win::win32_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    outcome.end = err == ERROR_CANCELLED ? ElevatedEnd::declined : ElevatedEnd::failed;
    outcome.error = win::win32_error(err);
    return nullptr;
}

std::wstring this_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Waits for the overlapped operation on `pipe` or for `process` to end,
// whichever comes first, at most `ms`. ERROR_SUCCESS with the bytes moved, or
// why not.
DWORD finish_io(HANDLE pipe, OVERLAPPED& ov, HANDLE process, DWORD ms, DWORD& moved) {
    const HANDLE waits[2] = {ov.hEvent, process};
    const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, ms);
    if (w != WAIT_OBJECT_0) {
        ::CancelIo(pipe);
        ::GetOverlappedResult(pipe, &ov, &moved, TRUE);
        return w == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_BROKEN_PIPE;
    }
    if (!::GetOverlappedResult(pipe, &ov, &moved, FALSE)) return ::GetLastError();
    return ERROR_SUCCESS;
}

DWORD transfer(HANDLE pipe, bool write, char* data, DWORD size, HANDLE process, DWORD ms) {
    DWORD done = 0;
    while (done < size) {
        Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event) return ::GetLastError();
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        DWORD moved = 0;
        const BOOL ok = write ? ::WriteFile(pipe, data + done, size - done, &moved, &ov)
                              : ::ReadFile(pipe, data + done, size - done, &moved, &ov);
        if (!ok) {
            const DWORD err = ::GetLastError();
            if (err != ERROR_IO_PENDING) return err;
            if (const DWORD rc = finish_io(pipe, ov, process, ms, moved); rc != ERROR_SUCCESS) return rc;
        }
        if (moved == 0) return ERROR_BROKEN_PIPE;
        done += moved;
    }
    return ERROR_SUCCESS;
}

// A message: its length (4 bytes, little-endian), then its bytes.
DWORD send_message(HANDLE pipe, const std::string& text, HANDLE process, DWORD ms) {
    if (text.size() > MAX_MESSAGE) return ERROR_INVALID_DATA;
    char head[4];
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    if (const DWORD rc = transfer(pipe, true, head, 4, process, ms); rc != ERROR_SUCCESS) return rc;
    std::string copy = text;
    return transfer(pipe, true, copy.data(), static_cast<DWORD>(copy.size()), process, ms);
}

DWORD receive_message(HANDLE pipe, std::string& text, HANDLE process, DWORD ms) {
    unsigned char head[4];
    if (const DWORD rc = transfer(pipe, false, reinterpret_cast<char*>(head), 4, process, ms); rc != ERROR_SUCCESS)
        return rc;
    const std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    if (n > MAX_MESSAGE) return ERROR_INVALID_DATA;
    text.assign(n, '\0');
    return transfer(pipe, false, text.data(), n, process, ms);
}

std::wstring hex(const std::string& bytes) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

ElevatedOutcome failure(DWORD code) {
    ElevatedOutcome o;
    o.end = ElevatedEnd::failed;
    o.error = win::win32_error(code);
    return o;
}

// The started process's end, waited for a little: its status when it has ended.
void take_status(HANDLE process, ElevatedOutcome& o, DWORD ms) {
    if (::WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return;
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code)) o.status = static_cast<int>(code);
}

class PipeRequest final : public ElevatedRequest {
public:
    PipeRequest(Handle pipe, std::string request) : pipe_(std::move(pipe)), request_(std::move(request)) {}
    std::string request() const override { return request_; }
    void answer(const std::string& text) override {
        // The other end reads it whole before it lets go; no process of ours to watch.
        const Handle none(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (const DWORD rc = send_message(pipe_.get(), text, none.get(), INFINITE); rc != ERROR_SUCCESS)
            throw std::system_error(win::win32_error(rc), "answer");
        ::FlushFileBuffers(pipe_.get());
    }

private:
    Handle pipe_;
    std::string request_;
};

}  // namespace

bool may_change_installation() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const Handle owned(token);
    // An administrator's own process under UAC is not elevated: its token
    // holds the Administrators group for denying only.
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) ||
        !elevation.TokenIsElevated)
        return false;
    unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof admins;
    BOOL member = FALSE;
    return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &sid_size) &&
           ::CheckTokenMembership(nullptr, admins, &member) && member;
}

ElevatedOutcome exchange_elevated(const std::vector<std::string>& args, const std::string& request,
                                  double timeout_secs) {
    const std::wstring program = this_program();
    if (program.empty()) return failure(::GetLastError());
    std::wstring name;
    try {
        name = L"\\\\.\\pipe\\selvarin-setup-" + hex(random_bytes(16));
    } catch (const std::system_error& e) {
        ElevatedOutcome o;
        o.error = e.code();
        return o;
    }
    // SYSTEM and Administrators only; the owner (this user) may read the
    // rights and no more, so that no process of this user can get in.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;RC;;;OW)",
                                                                SDDL_REVISION_1, &sd, nullptr))
        return failure(::GetLastError());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    Handle pipe(::CreateNamedPipeW(name.c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   64 * 1024, 64 * 1024, 0, &sa));
    const DWORD pipe_error = ::GetLastError();
    ::LocalFree(sd);
    if (!pipe) return failure(pipe_error);

    Handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected) return failure(::GetLastError());
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    if (!::ConnectNamedPipe(pipe.get(), &ov)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_PIPE_CONNECTED) ::SetEvent(connected.get());
        else if (err != ERROR_IO_PENDING) return failure(err);
    }

    std::vector<std::string> all = args;
    all.push_back(win::narrow(name));
    ElevatedOutcome outcome;
    Handle process(ask_to_run(program, parameters(all), L"", SW_HIDE, outcome));
    if (!process) {
        ::CancelIo(pipe.get());
        return outcome;
    }
    DWORD moved = 0;
    if (const DWORD rc = finish_io(pipe.get(), ov, process.get(), CONNECT_MS, moved); rc != ERROR_SUCCESS) {
        ElevatedOutcome o = failure(rc);
        take_status(process.get(), o, 0);
        return o;
    }
    // Only the process that was started is told anything.
    ULONG client = 0;
    if (!::GetNamedPipeClientProcessId(pipe.get(), &client) || client != ::GetProcessId(process.get()))
        return failure(ERROR_ACCESS_DENIED);

    const double limit_ms = timeout_secs * 1000.0;
    const DWORD ms = limit_ms >= 4.0e9 ? INFINITE - 1 : static_cast<DWORD>(limit_ms < 0 ? 0 : limit_ms);
    if (const DWORD rc = send_message(pipe.get(), request, process.get(), ms); rc != ERROR_SUCCESS)
        return failure(rc);
    std::string answer;
    if (const DWORD rc = receive_message(pipe.get(), answer, process.get(), ms); rc != ERROR_SUCCESS) {
        ElevatedOutcome o = failure(rc);
        take_status(process.get(), o, 1000);
        return o;
    }
    outcome.end = ElevatedEnd::done;
    outcome.answer = std::move(answer);
    outcome.error.clear();
    take_status(process.get(), outcome, 5000);
    return outcome;
}

std::unique_ptr<ElevatedRequest> open_elevated_request(const std::string& channel) {
    const std::wstring name = win::widen(channel);
    // Only a pipe of this PC by its name; nothing else is opened.
    if (name.rfind(L"\\\\.\\pipe\\", 0) != 0) throw std::system_error(win::win32_error(ERROR_BAD_PATHNAME), channel);
    Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe) throw std::system_error(win::last_error(), channel);
    const Handle none(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::string request;
    if (const DWORD rc = receive_message(pipe.get(), request, none.get(), CONNECT_MS); rc != ERROR_SUCCESS)
        throw std::system_error(win::win32_error(rc), channel);
    return std::make_unique<PipeRequest>(std::move(pipe), std::move(request));
}

ElevatedOutcome run_elevated_in_console(const std::vector<std::string>& args) {
    const std::wstring program = this_program();
    if (program.empty()) return failure(::GetLastError());
    ElevatedOutcome outcome;
    Handle process(ask_to_run(program, parameters(args), L"", SW_SHOWNORMAL, outcome));
    if (!process) return outcome;
    outcome.end = ElevatedEnd::done;
    outcome.error.clear();
    take_status(process.get(), outcome, INFINITE);
    return outcome;
}

ElevatedOutcome start_in_console_elevated(const std::vector<std::string>& argv, const std::string& cwd) {
    if (argv.empty()) return failure(ERROR_INVALID_PARAMETER);
    ElevatedOutcome outcome;
    Handle process(ask_to_run(win::widen(argv[0]), parameters(argv, 1), win::widen(cwd), SW_SHOWNORMAL, outcome));
    if (!process) return outcome;
    outcome.end = ElevatedEnd::done;
    outcome.error.clear();
    return outcome;
}

}  // namespace sv::platform
