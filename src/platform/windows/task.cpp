// The local server's scheduled task, which 설치_서비스.bat registers, started
// through the system's own schtasks.exe.
#include "process.hpp"
#include "task.hpp"
#include "thread.hpp"

#include <memory>
#include <thread>

#include "command_line.hpp"
#include "utf16.hpp"  // windows.h, before the shell's headers

#include <objbase.h>
#include <shellapi.h>

namespace sv::platform {

namespace {

// schtasks.exe by its full path in the system folder: never one that comes
// earlier on PATH or sits in the working folder, least of all when it is to
// run with administrator rights.
std::wstring schtasks_path() {
    std::wstring dir(MAX_PATH, L'\0');
    UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n >= dir.size()) {
        dir.resize(n);
        n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    }
    if (n == 0 || n >= dir.size()) return {};
    dir.resize(n);
    if (dir.back() != L'\\') dir += L'\\';
    return dir + L"schtasks.exe";
}

// The task's name as one argument of schtasks' command line.
std::wstring run_arguments(const std::string& task) {
    return L"/Run /TN " + win::quote_argument(win::widen(task), true);
}

void run_on_another_thread(std::function<void()> fn) {
    if (!fn) return;
    try {
        run_detached(fn);
    } catch (const std::system_error&) {
        fn();
    }
}

}  // namespace

void start_task(const std::string& task, double timeout_secs) {
    const std::wstring schtasks = schtasks_path();
    if (schtasks.empty()) return;
    // An ordinary user is refused at once; it asks nobody anything.
    (void)run_hidden({win::narrow(schtasks), "/Run", "/TN", task}, timeout_secs);
}

std::optional<ElevationFailure> start_task_elevated(const std::string& task, std::function<void()> on_end) {
    const std::wstring schtasks = schtasks_path();
    const DWORD attrs = schtasks.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(schtasks.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return ElevationFailure::not_started;
    const std::wstring args = run_arguments(task);

    // The shell wants COM on the calling thread; a thread that has it in the
    // other model keeps it.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC: the request is complete when the call returns, on a thread that
    // may end at once. NO_UI: a failure is ours to word, not the shell's box.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = schtasks.c_str();
    info.lpParameters = args.c_str();
    info.nShow = SW_HIDE;
    // Returns once the consent prompt is answered (it is a window of the system's).
    const BOOL ok = ::ShellExecuteExW(&info);
    const DWORD err = ok ? 0 : ::GetLastError();
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (!ok) {
        // A declined prompt is the user's answer, not a failure.
        if (err != ERROR_CANCELLED) return ElevationFailure::not_started;
        run_on_another_thread(std::move(on_end));
        return std::nullopt;
    }
    auto process = std::make_shared<win::Handle>(info.hProcess);
    run_on_another_thread([process, on_end = std::move(on_end)] {
        if (*process) ::WaitForSingleObject(process->get(), INFINITE);
        if (on_end) on_end();
    });
    return std::nullopt;
}

void report_service_failure(const std::string& text) {
    // Under the program's own name as the source; without a message file of
    // its own the event viewer shows the text as the event's data.
    const HANDLE source = ::RegisterEventSourceW(nullptr, L"Selvarin");
    if (!source) return;
    const std::wstring wide = win::widen(text);
    LPCWSTR strings[1] = {wide.c_str()};
    ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
}

std::string service_install_step() {
    // In the installation folder; run with administrator rights, it registers
    // the task that starts the local server at every boot.
    return "설치_서비스.bat";
}

}  // namespace sv::platform
