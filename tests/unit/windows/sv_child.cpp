// A program for the process tests: does what its arguments say, in order.
//   out=TEXT / err=TEXT   writes TEXT (UTF-8) to standard output / error
//   hex=HEX               writes these bytes to standard output (code page 949 text)
//   fill=N,C,o|e          writes N bytes C to standard output or error
//   args                  writes each later argument followed by "|" in code
//                         page 949, as Korean Windows' own programs write, and stops
//   stdin                 reads standard input to its end, writes "stdin:<bytes>"
//   sleep=MS              waits
//   spawn=FILE            starts itself with sleep=60000, which inherits the
//                         standard handles, and writes its process id to FILE
//   close                 closes standard output and error
//   cwd=FILE              writes the current folder to FILE
//   exit=N                ends with status N
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>

#include "utf16.hpp"

namespace {

using sv::platform::win::narrow;

std::string in_cp949(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(949, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(949, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

void put(DWORD which, const std::string& bytes) {
    DWORD n = 0;
    WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}

// Written whole under a temporary name, then renamed: a reader sees all or nothing.
void write_whole(const std::wstring& path, const std::string& bytes) {
    const std::wstring tmp = path + L".tmp";
    const HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD n = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        const auto eq = a.find(L'=');
        const std::wstring verb = a.substr(0, eq);
        const std::wstring value = eq == std::wstring::npos ? L"" : a.substr(eq + 1);
        if (verb == L"out") {
            put(STD_OUTPUT_HANDLE, narrow(value));
        } else if (verb == L"err") {
            put(STD_ERROR_HANDLE, narrow(value));
        } else if (verb == L"hex") {
            std::string bytes;
            for (std::size_t k = 0; k + 1 < value.size(); k += 2)
                bytes += static_cast<char>(std::wcstoul(value.substr(k, 2).c_str(), nullptr, 16));
            put(STD_OUTPUT_HANDLE, bytes);
        } else if (verb == L"fill") {
            const auto c1 = value.find(L','), c2 = value.rfind(L',');
            const std::string bytes(std::wcstoul(value.substr(0, c1).c_str(), nullptr, 10),
                                    static_cast<char>(value[c1 + 1]));
            put(value.substr(c2 + 1) == L"e" ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, bytes);
        } else if (verb == L"args") {
            std::string all;
            for (int k = i + 1; k < argc; ++k) all += in_cp949(argv[k]) + "|";
            put(STD_OUTPUT_HANDLE, all);
            break;
        } else if (verb == L"stdin") {
            std::size_t total = 0;
            char buf[4096];
            DWORD n = 0;
            while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) total += n;
            put(STD_OUTPUT_HANDLE, "stdin:" + std::to_string(total));
        } else if (verb == L"sleep") {
            Sleep(std::wcstoul(value.c_str(), nullptr, 10));
        } else if (verb == L"spawn") {
            wchar_t self[MAX_PATH];
            GetModuleFileNameW(nullptr, self, MAX_PATH);
            std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep=60000";
            STARTUPINFOW si{};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
            si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
            PROCESS_INFORMATION pi{};
            if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 90;
            write_whole(value, std::to_string(pi.dwProcessId));
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        } else if (verb == L"close") {
            CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
            CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
        } else if (verb == L"cwd") {
            wchar_t dir[MAX_PATH];
            const DWORD n = GetCurrentDirectoryW(MAX_PATH, dir);
            write_whole(value, narrow(std::wstring(dir, n)));
        } else if (verb == L"exit") {
            return static_cast<int>(std::wcstoul(value.c_str(), nullptr, 10));
        }
    }
    return 0;
}
