// Starting programs: hidden with captured output and a time-out, detached, or
// in a console window of their own. Always an argument vector quoted for the
// program's own command-line parser, never a shell.
#include "process.hpp"
#include "common/process_common.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "command_line.hpp"
#include "utf16.hpp"

namespace sv::platform {

namespace {

using Clock = std::chrono::steady_clock;
using win::Handle;
using win::narrow;
using win::widen;

using detail::failed;
using detail::names_no_program;

ProcessFailure cannot_start(const std::vector<std::string>& argv, DWORD err) {
    return detail::cannot_start(argv, win::win32_error(err));
}

bool has_extension(const std::wstring& name) {
    const auto dot = name.find_last_of(L'.');
    return dot != std::wstring::npos && name.find_first_of(L"\\/", dot) == std::wstring::npos;
}

// The file to start for argv[0]. A name with a folder part is taken as given;
// a bare name is looked up in PATH's folders only, as SearchPathW does with
// them: never in the current folder or the program's own first, where anyone
// who can write there could plant a program of that name. ".exe" is added
// when the name has no extension.
std::wstring find_program(const std::string& name, DWORD& err) {
    const std::wstring w = widen(name);
    if (w.find_first_of(L"\\/:") != std::wstring::npos) {
        for (const std::wstring& candidate : {has_extension(w) ? w : w + L".exe", w}) {
            const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
            if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
            DWORD n = ::GetFullPathNameW(candidate.c_str(), 0, nullptr, nullptr);
            std::wstring full(n, L'\0');
            n = ::GetFullPathNameW(candidate.c_str(), n, full.data(), nullptr);
            if (n == 0 || n >= full.size()) return candidate;
            full.resize(n);
            return full;
        }
        err = ERROR_FILE_NOT_FOUND;
        return {};
    }
    DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(n, L'\0');
    if (n > 0) n = ::GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(n);
    if (path.empty()) {
        err = ERROR_FILE_NOT_FOUND;
        return {};
    }
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        n = ::SearchPathW(path.c_str(), w.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (n == 0) {
            err = ::GetLastError();
            if (err == 0) err = ERROR_FILE_NOT_FOUND;
            return {};
        }
        if (n < found.size()) break;
        found.resize(n);
    }
    found.resize(n);
    if (const DWORD attrs = ::GetFileAttributesW(found.c_str());
        attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        err = ERROR_FILE_NOT_FOUND;
        return {};
    }
    return found;
}

// The command line for `argv`. The program's own name is read by other rules
// (no escapes: quotes only group), and a file name cannot hold a quote anyway.
std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    const std::wstring program = widen(argv[0]);
    if (program.find_first_of(L" \t") != std::wstring::npos)
        line = L'"' + program + L'"';
    else
        line = program;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += L' ';
        line += win::quote_argument(widen(argv[i]));
    }
    return line;
}

// Text in code page 949 (what Korean Windows' own programs write), as UTF-8;
// a byte or pair that is not in the code page becomes U+FFFD.
std::string from_cp949(const std::string& bytes) {
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    int n = ::MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (n > 0) {
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        ::MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), n);
        return narrow(wide);
    }
    // Something in it does not decode: one character at a time, so that only
    // the bad bytes are replaced (the system would put its own default char).
    std::wstring wide;
    wide.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            wide += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        wchar_t w[2];
        if (i + 1 < bytes.size() && ::IsDBCSLeadByteEx(949, b) &&
            ::MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bytes.data() + i, 2, w, 2) == 1) {
            wide += w[0];
            i += 2;
        } else if (::MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bytes.data() + i, 1, w, 2) == 1) {
            wide += w[0];
            ++i;
        } else {
            wide += L'\uFFFD';
            ++i;
        }
    }
    return narrow(wide);
}

struct Stream {
    Handle pipe;
    std::string data;
    bool open() const { return static_cast<bool>(pipe); }
};

// Takes what the pipe holds now, without waiting; closes the stream at its end
// (every writer gone) or on an error. True when something was read.
bool read_available(Stream& s) {
    if (!s.open()) return false;
    DWORD avail = 0;
    if (!::PeekNamedPipe(s.pipe.get(), nullptr, 0, nullptr, &avail, nullptr)) {
        s.pipe.reset();
        return false;
    }
    if (avail == 0) return false;
    char buf[65536];
    DWORD got = 0;
    if (!::ReadFile(s.pipe.get(), buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) {
        s.pipe.reset();
        return false;
    }
    s.data.append(buf, got);
    return got > 0;
}

// The list of handles a child may inherit, for STARTUPINFOEXW.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (list_) ::DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points at it
    std::vector<char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job whose processes all end when it is closed: the time-out kills what
// the program started too, and so does our own end while it runs.
Handle kill_on_close_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) job.reset();
    return job;
}

void let_job_go(HANDLE job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
}

std::optional<ProcessFailure> check_folder(const std::vector<std::string>& argv, const std::string& cwd,
                                           std::wstring& wcwd) {
    if (cwd.empty()) return std::nullopt;
    wcwd = widen(cwd);
    const DWORD attrs = ::GetFileAttributesW(wcwd.c_str());
    DWORD err = 0;
    if (attrs == INVALID_FILE_ATTRIBUTES)
        err = ::GetLastError();
    else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
        err = ERROR_DIRECTORY;
    if (err == 0) return std::nullopt;
    return detail::no_folder(argv, cwd, win::win32_error(err));
}

// Starts `argv` without waiting, with `flags`, inheriting no handle.
std::optional<ProcessFailure> start(const std::vector<std::string>& argv, const std::string& cwd, DWORD flags,
                                    std::function<void()> on_end) {
    if (names_no_program(argv)) return failed(RunFailure::no_program, argv);
    std::wstring wcwd;
    if (auto bad = check_folder(argv, cwd, wcwd)) return bad;
    DWORD err = 0;
    const std::wstring program = find_program(argv[0], err);
    if (program.empty()) return cannot_start(argv, err);
    std::wstring cmd = command_line(argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags | CREATE_UNICODE_ENVIRONMENT,
                          nullptr, wcwd.empty() ? nullptr : wcwd.c_str(), &si, &pi))
        return cannot_start(argv, ::GetLastError());
    ::CloseHandle(pi.hThread);
    auto process = std::make_shared<Handle>(pi.hProcess);
    detail::after_end([process] { ::WaitForSingleObject(process->get(), INFINITE); }, std::move(on_end));
    return std::nullopt;
}

}  // namespace

RunOutcome run_hidden(const std::vector<std::string>& argv, double timeout_secs) {
    RunOutcome out;
    out.status = 1;
    if (names_no_program(argv)) {
        out.failure = failed(RunFailure::no_program, argv);
        return out;
    }
    DWORD err = 0;
    const std::wstring program = find_program(argv[0], err);
    if (program.empty()) {
        out.failure = cannot_start(argv, err);
        return out;
    }
    std::wstring cmd = command_line(argv);

    // Our ends of the pipes are not inheritable; the child's ends are, and go
    // to it alone through the explicit list, so programs started at the same
    // time on other threads do not hold them open.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Stream so, se;
    Handle so_w, se_w;
    for (auto [s, w] : {std::pair{&so, &so_w}, std::pair{&se, &se_w}}) {
        HANDLE r = nullptr, wr = nullptr;
        if (!::CreatePipe(&r, &wr, &inherit, 1 << 16)) {
            out.failure = cannot_start(argv, ::GetLastError());
            return out;
        }
        s->pipe.reset(r);
        w->reset(wr);
        ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    }
    Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr));
    std::vector<HANDLE> handles{so_w.get(), se_w.get()};
    if (nul) handles.push_back(nul.get());
    HandleList list(handles);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = so_w.get();
    si.StartupInfo.hStdError = se_w.get();
    si.lpAttributeList = list.get();
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (list.get()) flags |= EXTENDED_STARTUPINFO_PRESENT;
    Handle job = kill_on_close_job();
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                          nullptr, &si.StartupInfo, &pi);
    const DWORD start_error = ::GetLastError();
    so_w.reset();
    se_w.reset();
    nul.reset();
    if (!started) {
        out.failure = cannot_start(argv, start_error);
        return out;
    }
    Handle process(pi.hProcess);
    // In the job before it runs, so that nothing it starts escapes it. Without a
    // job (ours forbids one) the time-out still ends the program itself.
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);

    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::clamp(timeout_secs, 0.0, 1e7)));
    bool killed = false;
    for (;;) {
        // Both streams at once, so that neither fills up while we wait on the other.
        const bool got = read_available(so) | read_available(se);
        if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) break;
        const auto now = Clock::now();
        if (now >= deadline) {
            if (job)
                ::TerminateJobObject(job.get(), 1);
            else
                ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), 10000);
            killed = true;
            break;
        }
        if (got) continue;
        // Anonymous pipes cannot be waited on with the process: look again soon.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        ::WaitForSingleObject(process.get(), static_cast<DWORD>(std::min<long long>(left, 10)));
    }
    // Once it has ended, all it wrote is in the pipes: take that without waiting
    // for programs it left behind, which may hold the pipes open. Those stay, as
    // they would had it been started by hand.
    for (Stream* s : {&so, &se}) {
        while (read_available(*s)) {
        }
        s->pipe.reset();
    }
    if (job && !killed) let_job_go(job.get());

    out.output = from_cp949(so.data) + from_cp949(se.data);
    DWORD code = 0;
    if (killed) {
        out.failure = failed(RunFailure::timed_out, argv);
        out.failure.timeout_secs = timeout_secs;
    } else if (!::GetExitCodeProcess(process.get(), &code)) {
        out.failure = failed(RunFailure::status_lost, argv);
    } else {
        // Windows has no signals: a program that crashed ends with its exception
        // code as its status, which is passed on as it is.
        out.status = static_cast<int>(code);
    }
    return out;
}

std::optional<ProcessFailure> start_detached(const std::vector<std::string>& argv, const std::string& cwd,
                                             std::function<void()> on_end) {
    return start(argv, cwd, 0, std::move(on_end));
}

std::optional<ProcessFailure> start_in_console(const std::vector<std::string>& argv, const std::string& cwd) {
    return start(argv, cwd, CREATE_NEW_CONSOLE, {});
}

}  // namespace sv::platform
