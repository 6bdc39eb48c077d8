#include "webview2_loader.hpp"

#include <string>
#include <vector>


namespace sv_platform::wv2 {
namespace {

// The documented loader's export.
using LoaderEntry = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// The installed runtime's own entry, which that loader calls once it has found it.
using RuntimeEntry = HRESULT(STDAPICALLTYPE*)(bool check_running_instance, int runtime_type,
                                              PCWSTR user_data_folder, IUnknown* options,
                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
constexpr int RUNTIME_INSTALLED = 0;  // an Evergreen runtime, as opposed to a fixed-version copy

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

std::wstring executable_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return without_last_part(path);
}

// By its full path; what it needs comes from its own folder or the system's.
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

FoundRuntime find_runtime(const RegistryRoots& roots) {
    FoundRuntime out;
    for (const wchar_t* channel : RUNTIME_CHANNELS) {
        const std::wstring pv = channel_version(roots, channel);
        const auto version = parse_version(pv);
        if (!version) continue;
        if (*version < MINIMUM_VERSION) {
            if (out.result == FoundRuntime::Result::none) out = {FoundRuntime::Result::too_old, L"", pv, channel};
            continue;
        }
        const std::wstring library = channel_library(roots, channel);
        if (library.empty()) continue;
        return {FoundRuntime::Result::found, library, pv, channel};
    }
    return out;
}

std::wstring loader_beside(const std::wstring& folder) {
    std::wstring dir = folder.empty() ? executable_folder() : folder;
    if (dir.empty()) return {};
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    const std::wstring dll = dir + L"WebView2Loader.dll";
    return is_file(dll) ? dll : std::wstring();
}

Started create_environment(const std::wstring& user_data_folder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                           const RegistryRoots& roots) {
    Started out;
    // Kept loaded for the life of the process: the environment's objects live in it.
    if (const std::wstring loader = loader_beside(); !loader.empty()) {
        out.route = Route::loader_dll;
        HMODULE m = load(loader);
        auto entry = m ? reinterpret_cast<LoaderEntry>(
                             reinterpret_cast<void*>(::GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions")))
                       : nullptr;
        if (!entry) {
            out.result = HRESULT_FROM_WIN32(::GetLastError());
            return out;
        }
        out.result = entry(nullptr, user_data_folder.c_str(), nullptr, handler);
        // The loader's own answers when it finds no runtime.
        out.runtime_missing = runtime_gone(out.result);
        return out;
    }
    const FoundRuntime runtime = find_runtime(roots);
    if (runtime.result != FoundRuntime::Result::found) {
        out.runtime_missing = runtime.result == FoundRuntime::Result::none;
        out.runtime_too_old = runtime.result == FoundRuntime::Result::too_old;
        out.result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        return out;
    }
    out.route = Route::installed_runtime;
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
    out.result = entry(true, RUNTIME_INSTALLED, user_data_folder.c_str(), nullptr, handler);
    out.runtime_missing = runtime_gone(out.result);
    return out;
}

}  // namespace sv_platform::wv2
