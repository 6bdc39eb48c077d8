// A recording schtasks.exe for the task tests, put in the test prefix's system
// folder: appends one line per start to the file SV_FAKE_SCHTASKS_LOG names,
// its own full path and then each argument, separated by tabs (UTF-8). Waits
// SV_FAKE_SCHTASKS_SLEEP milliseconds, then ends with SV_FAKE_SCHTASKS_STATUS.
#include <cstdlib>
#include <string>

#include <windows.h>
#include <shellapi.h>

#include "utf16.hpp"

namespace {

using sv::platform::win::narrow;

std::wstring env(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    wchar_t self[MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string line = narrow(std::wstring(self, len));
    for (int i = 1; i < argc; ++i) {
        line += '\t';
        line += narrow(argv[i]);
    }
    line += "\n";
    const std::wstring log = env(L"SV_FAKE_SCHTASKS_LOG");
    if (!log.empty()) {
        const HANDLE h = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD n = 0;
            WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
            CloseHandle(h);
        }
    }
    if (const std::wstring ms = env(L"SV_FAKE_SCHTASKS_SLEEP"); !ms.empty()) Sleep(std::wcstoul(ms.c_str(), nullptr, 10));
    const std::wstring status = env(L"SV_FAKE_SCHTASKS_STATUS");
    return status.empty() ? 0 : static_cast<int>(std::wcstoul(status.c_str(), nullptr, 10));
}
