#include "webview2_loader.hpp"
#include "files.hpp"

#include <string>
#include <vector>


namespace sv::platform::wv2 {
namespace {

// The runtime's own entry, which the official loader calls once it has found it.
using RuntimeEntry = HRESULT(STDAPICALLTYPE*)(bool check_running_instance, int runtime_type,
                                              PCWSTR user_data_folder, IUnknown* options,
                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// The kinds of runtime that entry is told it runs as.
constexpr int RUNTIME_INSTALLED = 0;  // an Evergreen runtime
constexpr int RUNTIME_FIXED = 1;      // a fixed-version copy in a folder of the application's choosing

constexpr const wchar_t* POLICY_KEY = L"SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
constexpr const wchar_t* FOLDER_VARIABLE = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
constexpr const wchar_t* LIBRARY_BELOW = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

std::wstring key_path(const wchar_t* part, const wchar_t* channel) {
    return std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\") + part + L"\\" + channel;
}

// A string value, "" when it is not there or not a string. EdgeUpdate is a
// 32-bit program: its machine keys live in the 32-bit view.
std::wstring string_value(HKEY root, const std::wstring& key, const wchar_t* name) {
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY;
    if (::RegGetValueW(root, key.c_str(), name, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS || bytes == 0)
        return {};
    std::wstring out(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(root, key.c_str(), name, flags, nullptr, out.data(), &bytes) != ERROR_SUCCESS) return {};
    out.resize(bytes / sizeof(wchar_t));
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
}

bool is_file(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring without_last_part(std::wstring path) {
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    const auto cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring with_separator(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder;
}

std::wstring executable_path() {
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

bool is_absolute(const std::wstring& p) {
    return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
           (p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/'));
}

std::wstring lower(std::wstring s) {
    for (auto& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

// A policy's string value, "" when it is not there or not a string (an
// expandable one comes back expanded). Policies are not kept apart by view.
std::wstring policy_value(HKEY root, const wchar_t* name) {
    DWORD bytes = 0;
    if (!root || ::RegGetValueW(root, POLICY_KEY, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
        bytes == 0)
        return {};
    std::wstring out(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(root, POLICY_KEY, name, RRF_RT_REG_SZ, nullptr, out.data(), &bytes) != ERROR_SUCCESS) return {};
    out.resize(bytes / sizeof(wchar_t));
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
}

// By its full path; what it needs comes from its own folder (the runtime's,
// which its installer made) or the system's.
HMODULE load(const std::wstring& path) {
    return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The channel's version: the machine's, else the user's; "" when neither has
// one (an uninstalled runtime leaves 0.0.0.0 behind).
std::wstring channel_version(const RegistryRoots& roots, const wchar_t* channel) {
    const std::wstring key = key_path(L"Clients", channel);
    for (HKEY root : {roots.machine, roots.user}) {
        const std::wstring pv = string_value(root, key, L"pv");
        if (!pv.empty() && pv != L"0.0.0.0") return pv;
    }
    return {};
}

std::wstring channel_library(const RegistryRoots& roots, const wchar_t* channel) {
    const std::wstring key = key_path(L"ClientState", channel);
    for (HKEY root : {roots.machine, roots.user}) {
        const std::wstring where = string_value(root, key, L"EBWebView");
        if (where.empty()) continue;
        // The value names the runtime's version folder (or a file in it).
        for (const std::wstring& folder : {where, without_last_part(where)}) {
            if (folder.empty()) continue;
            std::wstring dll = folder;
            if (dll.back() != L'\\') dll += L'\\';
            dll += L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
            if (is_file(dll)) return dll;
        }
    }
    return {};
}

}  // namespace

std::optional<Version> parse_version(const std::wstring& text) {
    Version v{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < v.size(); ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != L'.') return std::nullopt;
            ++at;
        }
        const std::size_t from = at;
        unsigned long n = 0;
        while (at < text.size() && text[at] >= L'0' && text[at] <= L'9' && at - from < 9)
            n = n * 10 + static_cast<unsigned long>(text[at++] - L'0');
        if (at == from) return std::nullopt;
        v[part] = n;
    }
    if (at != text.size()) return std::nullopt;
    return v;
}

std::wstring browser_folder_override(const std::wstring& program, const std::wstring& program_folder,
                                     const RegistryRoots& roots) {
    std::wstring folder;
    // The administrator's policy before the user's, and either before the
    // variable, which any program that starts this one may set.
    for (HKEY root : {roots.machine, roots.user})
        for (const std::wstring& name : {program, std::wstring(L"*")})
            if (folder.empty() && !name.empty()) folder = policy_value(root, name.c_str());
    if (folder.empty()) {
        const DWORD n = ::GetEnvironmentVariableW(FOLDER_VARIABLE, nullptr, 0);
        if (n > 1) {
            folder.resize(n);
            const DWORD m = ::GetEnvironmentVariableW(FOLDER_VARIABLE, folder.data(), n);
            folder.resize(m < n ? m : 0);
        }
    }
    if (folder.empty()) return {};
    if (!is_absolute(folder) && !program_folder.empty()) folder = with_separator(program_folder) + folder;
    return folder;
}

FoundRuntime find_runtime(const RegistryRoots& roots) {
    FoundRuntime out;
    const std::wstring exe = executable_path();
    const auto cut = exe.find_last_of(L"\\/");
    const std::wstring program = cut == std::wstring::npos ? exe : exe.substr(cut + 1);
    if (const std::wstring folder = browser_folder_override(program, without_last_part(exe), roots); !folder.empty()) {
        // A browser's own installation is not a runtime to host pages in.
        if (lower(with_separator(folder)).find(L"\\edge\\application\\") != std::wstring::npos) return out;
        const std::wstring dll = with_separator(folder) + LIBRARY_BELOW;
        if (!is_file(dll)) return out;
        out.result = FoundRuntime::Result::found;
        out.library = dll;
        out.fixed = true;
        return out;
    }
    for (const wchar_t* channel : RUNTIME_CHANNELS) {
        const std::wstring pv = channel_version(roots, channel);
        const auto version = parse_version(pv);
        if (!version) continue;
        if (*version < MINIMUM_VERSION) {
            if (out.result == FoundRuntime::Result::none) out = {FoundRuntime::Result::too_old, L"", pv, channel, false};
            continue;
        }
        const std::wstring library = channel_library(roots, channel);
        if (library.empty()) continue;
        return {FoundRuntime::Result::found, library, pv, channel, false};
    }
    return out;
}

Started create_environment(const std::wstring& user_data_folder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                           const RegistryRoots& roots) {
    Started out;
    const FoundRuntime runtime = find_runtime(roots);
    if (runtime.result != FoundRuntime::Result::found) {
        out.runtime_missing = runtime.result == FoundRuntime::Result::none;
        out.runtime_too_old = runtime.result == FoundRuntime::Result::too_old;
        out.result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        return out;
    }
    out.route = runtime.fixed ? Route::fixed_runtime : Route::installed_runtime;
    // Kept loaded for the life of the process: the environment's objects live in it.
    HMODULE m = load(runtime.library);
    auto entry = m ? reinterpret_cast<RuntimeEntry>(
                         reinterpret_cast<void*>(::GetProcAddress(m, "CreateWebViewEnvironmentWithOptionsInternal")))
                   : nullptr;
    if (!entry) {
        // Registered but unusable (a half-removed or damaged installation):
        // installing it again is what helps, as when it is missing.
        out.runtime_missing = true;
        out.result = HRESULT_FROM_WIN32(::GetLastError());
        return out;
    }
    out.result = entry(true, runtime.fixed ? RUNTIME_FIXED : RUNTIME_INSTALLED, user_data_folder.c_str(), nullptr,
                       handler);
    out.runtime_missing = runtime_gone(out.result);
    return out;
}

}  // namespace sv::platform::wv2
