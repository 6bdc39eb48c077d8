// Finding the WebView2 runtime and starting an environment on it, without the
// SDK's static loader (which links only with Visual C++): the installed
// runtime found through its registry keys, or a fixed-version runtime's folder
// named by the administrator's policy or the WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
// variable, as that loader finds them. No WebView2Loader.dll is ever taken from
// beside the program: whatever sits in the program's folder is not trusted to
// be the SDK's loader.
#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <string>

#include "webview2.hpp"

namespace sv::platform::wv2 {

// The Evergreen runtime's client id in EdgeUpdate's keys.
inline constexpr const wchar_t* RUNTIME_CLIENT = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Where a runtime may be installed from, in the order the official loader
// looks: the WebView2 Runtime itself, then Microsoft Edge's Beta, Dev and
// Canary channels, which carry one too.
inline constexpr const wchar_t* RUNTIME_CHANNELS[] = {
    RUNTIME_CLIENT,
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",
};

// A runtime's version, "120.0.2210.91" as four numbers.
using Version = std::array<unsigned long, 4>;
// The oldest runtime that has every interface the window relies on: the
// environment's BrowserProcessExited came last, with runtime 94.0.992.31
// (after the downloads' and Settings3's); the context menu's is used where
// it is there.
inline constexpr Version MINIMUM_VERSION = {94, 0, 992, 31};
// Four whole numbers with dots between; nullopt for anything else.
std::optional<Version> parse_version(const std::wstring& text);

// Where the keys are looked for: the machine's, then the user's. Tests pass keys
// of their own that stand for these two.
struct RegistryRoots {
    HKEY machine = HKEY_LOCAL_MACHINE;
    HKEY user = HKEY_CURRENT_USER;
};

// What the search for a runtime found.
struct FoundRuntime {
    enum class Result { found, none, too_old } result = Result::none;
    std::wstring library;  // found: its EmbeddedBrowserWebView.dll
    std::wstring version;  // found, too_old: the version its keys give ("" for a fixed-version one)
    std::wstring channel;  // found, too_old: which of RUNTIME_CHANNELS ("" for a fixed-version one)
    bool fixed = false;    // a fixed-version runtime in the folder an override names
};

// The fixed-version runtime's folder that overrides the installed runtime, or
// "" when nothing names one: the policy value named by the program's file name
// (`program`, "selvarin.exe"), else "*", under
// SOFTWARE\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder (machine,
// then user), else the environment variable WEBVIEW2_BROWSER_EXECUTABLE_FOLDER.
// Environment references in a policy value (%LOCALAPPDATA%) are expanded; a
// relative folder counts from the program's folder `program_folder`.
std::wstring browser_folder_override(const std::wstring& program, const std::wstring& program_folder,
                                     const RegistryRoots& roots = {});

// The installed runtime, the documented way, channel by channel in the order
// of RUNTIME_CHANNELS: a channel has one when a version ("pv", neither empty
// nor 0.0.0.0) is under SOFTWARE\Microsoft\EdgeUpdate\Clients\<channel> in
// the 32-bit view of the machine's keys or else the user's, and its library
// is where the value "EBWebView" under ...\ClientState\<channel> (machine,
// then user) says: <that folder>\EBWebView\x64\EmbeddedBrowserWebView.dll,
// taking the value's own folder when it names a file. A channel older than
// MINIMUM_VERSION is passed over; too_old when only such were found. An
// override (browser_folder_override, for this program) comes first: the
// runtime in its folder, <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll, or
// none when it is not there or the folder is a browser's own installation (the
// installed runtime is not used behind the administrator's back).
FoundRuntime find_runtime(const RegistryRoots& roots = {});

// How an environment was asked for.
enum class Route { none, installed_runtime, fixed_runtime };

struct Started {
    Route route = Route::none;
    HRESULT result = E_FAIL;  // what the entry point returned; S_OK: `handler` is called later
    bool runtime_missing = false;  // nothing to start on
    bool runtime_too_old = false;  // only runtimes older than MINIMUM_VERSION
};

// The answers by which the runtime says it is not there (or was removed
// since): installing it is what helps.
inline bool runtime_gone(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED);
}

// Asks for an environment with user data in `user_data_folder`; `handler` is
// invoked later on this thread (an STA thread that pumps messages).
Started create_environment(const std::wstring& user_data_folder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                           const RegistryRoots& roots = {});

}  // namespace sv::platform::wv2
