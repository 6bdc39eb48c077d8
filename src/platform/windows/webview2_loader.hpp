// Finding the WebView2 runtime and starting an environment on it, without the
// SDK's static loader (which links only with Visual C++): WebView2Loader.dll
// beside the executable when it is there, otherwise the installed Evergreen
// runtime found through its registry keys, as that loader finds it.
#pragma once

#include <windows.h>

#include <string>

#include "webview2.hpp"

namespace sv_platform::wv2 {

// The Evergreen runtime's client id in EdgeUpdate's keys.
inline constexpr const wchar_t* RUNTIME_CLIENT = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Where the keys are looked for: the machine's, then the user's. Tests pass keys
// of their own that stand for these two.
struct RegistryRoots {
    HKEY machine = HKEY_LOCAL_MACHINE;
    HKEY user = HKEY_CURRENT_USER;
};

// Whether an Evergreen runtime is installed, the documented way: a version
// ("pv", neither empty nor 0.0.0.0) under
// SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-...} in the 32-bit view of
// the machine's keys or the user's.
bool runtime_installed(const RegistryRoots& roots = {});

// The installed runtime's EmbeddedBrowserWebView.dll (x64), from the value
// "EBWebView" under SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-...}
// (machine, then user; 32-bit view): <that folder>\EBWebView\x64\EmbeddedBrowserWebView.dll,
// taking the value's own folder when it names a file. "" when none is there.
std::wstring runtime_library(const RegistryRoots& roots = {});

// WebView2Loader.dll in `folder` (the executable's when ""), or "" when it is not there.
std::wstring loader_beside(const std::wstring& folder = L"");

// How an environment was asked for.
enum class Route { none, loader_dll, installed_runtime };

struct Started {
    Route route = Route::none;
    HRESULT result = E_FAIL;  // what the entry point returned; S_OK: `handler` is called later
    bool runtime_missing = false;  // nothing to start on: no loader and no installed runtime
};

// Asks for an environment with user data in `user_data_folder`; `handler` is
// invoked later on this thread (an STA thread that pumps messages).
Started create_environment(const std::wstring& user_data_folder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                           const RegistryRoots& roots = {});

}  // namespace sv_platform::wv2
