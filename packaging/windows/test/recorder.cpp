// A stand-in for a system program (schtasks.exe, net.exe, fltmc.exe,
// powershell.exe) in a test prefix's system folder: appends one line to the
// file named by SV_RECORD_LOG, its own full path and its arguments separated
// by tabs, then NAME=value for each environment variable that SV_RECORD_ENV
// names (comma-separated) and that is set, in UTF-8; ends with the status that
// SV_FAKE_EXIT_<NAME>_<ARG> or else SV_FAKE_EXIT_<NAME> gives (NAME: its file
// name without ".exe", ARG: its first argument without "/", both in capitals),
// else 0.
#include <windows.h>

#include <cwctype>
#include <string>

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(sizeof self / sizeof self[0]));
    std::wstring line(self, n);
    for (int i = 1; i < argc; ++i) line += L"\t" + std::wstring(argv[i]);
    wchar_t names[1024];
    const DWORD names_size = GetEnvironmentVariableW(L"SV_RECORD_ENV", names, 1024);
    if (names_size > 0 && names_size < 1024) {
        std::wstring list(names, names_size);
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(L',', start);
            if (comma == std::wstring::npos) comma = list.size();
            const std::wstring name = list.substr(start, comma - start);
            wchar_t value[4096];
            const DWORD n_value = GetEnvironmentVariableW(name.c_str(), value, 4096);
            if (!name.empty() && n_value > 0 && n_value < 4096) line += L"\t" + name + L"=" + std::wstring(value, n_value);
            start = comma + 1;
        }
    }
    line += L"\n";

    wchar_t log[MAX_PATH * 4];
    if (GetEnvironmentVariableW(L"SV_RECORD_LOG", log, static_cast<DWORD>(sizeof log / sizeof log[0]))) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(), size, nullptr, nullptr);
        HANDLE h = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
            CloseHandle(h);
        }
    }

    std::wstring name(self, n);
    name = name.substr(name.find_last_of(L"\\/") + 1);
    if (const auto dot = name.rfind(L'.'); dot != std::wstring::npos) name.resize(dot);
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    // SV_FAKE_EXIT_<NAME>_<FIRST ARGUMENT> (without its "/", in capitals) first.
    wchar_t code[32];
    if (argc > 1) {
        std::wstring first = argv[1];
        if (!first.empty() && (first[0] == L'/' || first[0] == L'-')) first.erase(0, 1);
        for (auto& c : first) c = static_cast<wchar_t>(std::towupper(c));
        if (GetEnvironmentVariableW((L"SV_FAKE_EXIT_" + name + L"_" + first).c_str(), code, 32)) return _wtoi(code);
    }
    if (GetEnvironmentVariableW((L"SV_FAKE_EXIT_" + name).c_str(), code, 32)) return _wtoi(code);
    return 0;
}
