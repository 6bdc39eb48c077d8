// Running the built programs as processes from a test under Wine: with an
// environment changed from this one, standard input from bytes given (a file,
// as a scripted install pipes it) or typed into a pipe bit by bit, and the
// output captured in files.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "tempdir.hpp"

namespace win_test {

using Env = std::map<std::string, std::optional<std::string>>;

inline std::wstring wide(const std::string& utf8) { return sv::test::fs_path(utf8).wstring(); }

// The program's absolute path (the tests may change the current folder).
inline std::string absolute(const std::string& path) {
    return sv::test::utf8_of(std::filesystem::absolute(sv::test::fs_path(path)));
}

// This process's environment with `changes` applied (nullopt removes), as a
// block for CreateProcessW. Names compare without case, as Windows does.
inline std::wstring environment_block(const Env& changes) {
    std::map<std::wstring, std::wstring> vars;
    auto key = [](std::wstring k) {
        for (auto& c : k) c = static_cast<wchar_t>(::towupper(c));
        return k;
    };
    std::map<std::wstring, std::wstring> names;  // upper case -> as spelt
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
            const std::wstring entry = e;
            const auto eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
            if (eq == std::wstring::npos) continue;
            names[key(entry.substr(0, eq))] = entry.substr(0, eq);
            vars[key(entry.substr(0, eq))] = entry.substr(eq + 1);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : changes) {
        const std::wstring name = wide(k);
        if (v) {
            names[key(name)] = name;
            vars[key(name)] = wide(*v);
        } else {
            vars.erase(key(name));
        }
    }
    std::wstring out;
    for (const auto& [k, v] : vars) out += names[k] + L"=" + v + L'\0';
    out += L'\0';
    return out;
}

inline std::wstring command_line(const std::string& exe, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + wide(exe) + L"\"";
    for (const auto& a : args) line += L" \"" + wide(a) + L"\"";  // the tests' arguments hold no quote
    return line;
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

inline HANDLE open_inheritable(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    const HANDLE h = ::CreateFileW(wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, write ? CREATE_ALWAYS : OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    return h;
}

// This process's token without administrator rights: the one an
// administrator's programs get under UAC (the elevated token's linked one).
inline HANDLE limited_token() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        throw std::runtime_error("cannot open this process's token");
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    const BOOL ok = ::GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size);
    ::CloseHandle(token);
    if (!ok) throw std::runtime_error("no token without administrator rights: error " + std::to_string(::GetLastError()));
    HANDLE primary = nullptr;
    const BOOL dup = ::DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                        TokenPrimary, &primary);
    ::CloseHandle(linked.LinkedToken);
    if (!dup) throw std::runtime_error("cannot make a primary token: error " + std::to_string(::GetLastError()));
    return primary;
}

// How a child is started: as this process is, or without administrator rights.
enum class Rights { same, limited };

inline PROCESS_INFORMATION start(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                                 HANDLE in, HANDLE out, HANDLE err, Rights rights = Rights::same) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    std::wstring cmd = command_line(exe, args);
    std::wstring block = environment_block(env);
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
    BOOL ok = FALSE;
    DWORD error = 0;
    // Under Wine on a loaded machine a new process now and then ends before
    // Wine has started it, before any of its code ran: CreateProcess then says
    // ERROR_INTERNAL_ERROR. That is the test machine's, not the program's;
    // a few more tries, each said on standard error.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (rights == Rights::limited) {
            const HANDLE token = limited_token();
            ok = ::CreateProcessAsUserW(token, wide(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                                        block.data(), nullptr, &si, &pi);
            error = ::GetLastError();
            ::CloseHandle(token);
        } else {
            ok = ::CreateProcessW(wide(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, block.data(),
                                  nullptr, &si, &pi);
            error = ::GetLastError();
        }
        if (ok || error != ERROR_INTERNAL_ERROR) break;
        std::fprintf(stderr, "child_process: %s did not start (error %lu, try %d of 3)\n", exe.c_str(),
                     static_cast<unsigned long>(error), attempt);
        ::Sleep(200);
    }
    if (!ok) throw std::runtime_error("cannot start " + exe + ": error " + std::to_string(error));
    ::CloseHandle(pi.hThread);
    return pi;
}

// The exit status once it ends within `limit`; killed (-1) otherwise.
inline int wait_status(HANDLE process, std::chrono::milliseconds limit) {
    DWORD code = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        ::TerminateProcess(process, static_cast<UINT>(-1));
        ::WaitForSingleObject(process, 5000);
        return -1;
    }
    ::GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

// Runs `exe args...` with `input` as its standard input, the output captured.
inline Outcome run_process(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
                           const Env& env, const std::string& scratch, Rights rights = Rights::same) {
    const std::string in = scratch + "\\stdin", out = scratch + "\\stdout", err = scratch + "\\stderr";
    sv::test::write_file(in, input);
    const HANDLE hin = open_inheritable(in, false), hout = open_inheritable(out, true),
                 herr = open_inheritable(err, true);
    Outcome o;
    PROCESS_INFORMATION pi{};
    try {
        pi = start(exe, args, env, hin, hout, herr, rights);
    } catch (...) {
        ::CloseHandle(hin), ::CloseHandle(hout), ::CloseHandle(herr);
        throw;
    }
    ::CloseHandle(hin), ::CloseHandle(hout), ::CloseHandle(herr);
    o.status = wait_status(pi.hProcess, std::chrono::seconds(60));
    ::CloseHandle(pi.hProcess);
    o.out = sv::test::read_file(out);
    o.err = sv::test::read_file(err);
    return o;
}

// A process whose standard input is a pipe, typed into bit by bit, its output
// going to files in `scratch`.
class Running {
public:
    Running(const std::string& exe, const std::vector<std::string>& args, const Env& env, const std::string& scratch)
        : out_(scratch + "\\stdout"), err_(scratch + "\\stderr") {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &sa, 0)) throw std::runtime_error("pipe failed");
        ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
        in_ = w;
        const HANDLE hout = open_inheritable(out_, true), herr = open_inheritable(err_, true);
        PROCESS_INFORMATION pi{};
        try {
            pi = start(exe, args, env, r, hout, herr);
        } catch (...) {
            ::CloseHandle(r), ::CloseHandle(hout), ::CloseHandle(herr);
            throw;
        }
        ::CloseHandle(r), ::CloseHandle(hout), ::CloseHandle(herr);
        process_ = pi.hProcess;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        if (process_) {
            ::TerminateProcess(process_, 1);
            finish();
        }
    }
    void type(const std::string& text) const {
        DWORD n = 0;
        if (!::WriteFile(in_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n != text.size())
            throw std::runtime_error("write failed");
    }
    // True once the output ends with `text`, within a minute.
    bool shows(const std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            const std::string out = output();
            if (out.size() >= text.size() && out.compare(out.size() - text.size(), text.size(), text) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string output() const {
        try {
            return sv::test::read_file(out_);
        } catch (const std::exception&) {
            return "";
        }
    }
    // Ends the input and waits for the process.
    Outcome finish() {
        Outcome o;
        if (in_) ::CloseHandle(in_);
        in_ = nullptr;
        o.status = wait_status(process_, std::chrono::seconds(60));
        ::CloseHandle(process_);
        process_ = nullptr;
        o.out = sv::test::read_file(out_);
        o.err = sv::test::read_file(err_);
        return o;
    }

private:
    std::string out_, err_;
    HANDLE process_ = nullptr;
    HANDLE in_ = nullptr;
};

}  // namespace win_test
