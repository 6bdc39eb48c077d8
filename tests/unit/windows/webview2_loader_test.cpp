// Finding the runtime the way the official loader does, against registry keys
// and files of the test's own (the registry roots stand for the machine's and
// the user's), and never a loader DLL beside the program.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "acl_check.hpp"
#include "webview2_loader.hpp"

namespace {

using sv::platform::wv2::FoundRuntime;

// An environment variable of this process, set for the test and put back after it.
class EnvVar {
public:
    EnvVar(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t buf[32768];
        const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
        had_ = n > 0;
        ::SetEnvironmentVariableW(name, value);
    }
    ~EnvVar() { ::SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
    void set(const wchar_t* value) { ::SetEnvironmentVariableW(name_.c_str(), value); }

private:
    std::wstring name_, old_;
    bool had_ = false;
};

using sv::platform::wv2::RegistryRoots;

const wchar_t* const STABLE = sv::platform::wv2::RUNTIME_CHANNELS[0];
const wchar_t* const BETA = sv::platform::wv2::RUNTIME_CHANNELS[1];
const wchar_t* const CANARY = sv::platform::wv2::RUNTIME_CHANNELS[3];

std::wstring clients(const wchar_t* channel) {
    return std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + channel;
}
std::wstring client_state(const wchar_t* channel) {
    return std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + channel;
}
const std::wstring CLIENTS = clients(STABLE);
const std::wstring CLIENT_STATE = client_state(STABLE);

// Two fresh registry trees and a fresh folder, removed at the end.
class Webview2LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
        base_ = L"Software\\Selvarin-loader-test-" + tag;
        ASSERT_EQ(create(HKEY_CURRENT_USER, base_ + L"\\machine", &roots_.machine), ERROR_SUCCESS);
        ASSERT_EQ(create(HKEY_CURRENT_USER, base_ + L"\\user", &roots_.user), ERROR_SUCCESS);
        wchar_t tmp[MAX_PATH];
        ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
        folder_ = std::wstring(tmp) + L"sv-loader-" + tag;
        ASSERT_TRUE(::CreateDirectoryW(folder_.c_str(), nullptr));
    }
    void TearDown() override {
        if (roots_.machine) ::RegCloseKey(roots_.machine);
        if (roots_.user) ::RegCloseKey(roots_.user);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
        remove_tree(folder_);
    }

    static LSTATUS create(HKEY root, const std::wstring& path, HKEY* out) {
        return ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, out,
                                 nullptr);
    }
    // As EdgeUpdate writes it: in the 32-bit view.
    static void set_string(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        HKEY k = nullptr;
        ASSERT_EQ(create(root, key, &k), ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        ::RegCloseKey(k);
    }
    // Policies are not kept apart by view: written in the program's own.
    static void set_policy(HKEY root, const wchar_t* name, const std::wstring& value) {
        HKEY k = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(root, L"SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder", 0,
                                    nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        ::RegCloseKey(k);
    }
    static void set_dword(HKEY root, const std::wstring& key, const wchar_t* name, DWORD value) {
        HKEY k = nullptr;
        ASSERT_EQ(create(root, key, &k), ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        ::RegCloseKey(k);
    }
    // A file (with folders) under the test's folder; its full path.
    std::wstring make_file(const std::wstring& relative, const char* content = "x") {
        std::wstring path = folder_;
        std::size_t from = 0;
        for (;;) {
            const auto slash = relative.find(L'\\', from);
            if (slash == std::wstring::npos) break;
            ::CreateDirectoryW((folder_ + L"\\" + relative.substr(0, slash)).c_str(), nullptr);
            from = slash + 1;
        }
        path += L"\\" + relative;
        std::ofstream(std::filesystem::path(path), std::ios::binary) << content;
        return path;
    }
    static void remove_tree(const std::wstring& dir) {
        WIN32_FIND_DATAW fd;
        HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = fd.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring p = dir + L"\\" + name;
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    remove_tree(p);
                else
                    ::DeleteFileW(p.c_str());
            } while (::FindNextFileW(h, &fd));
            ::FindClose(h);
        }
        ::RemoveDirectoryW(dir.c_str());
    }

    std::wstring base_, folder_;
    RegistryRoots roots_{nullptr, nullptr};
};

TEST(RuntimeVersion, FourWholeNumbers) {
    using V = sv::platform::wv2::Version;
    struct Case { const wchar_t* text; std::optional<V> version; } cases[] = {
        {L"120.0.2210.91", V{120, 0, 2210, 91}},
        {L"94.0.992.31", V{94, 0, 992, 31}},
        {L"0.0.0.0", V{0, 0, 0, 0}},
        {L"120.0.2210", std::nullopt},
        {L"120.0.2210.91.1", std::nullopt},
        {L"120.0..91", std::nullopt},
        {L"120.0.2210.91 ", std::nullopt},
        {L"v120.0.2210.91", std::nullopt},
        {L"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sv::platform::wv2::parse_version(c.text), c.version) << c.text;
    // Compared number by number, not as text.
    EXPECT_LT(*sv::platform::wv2::parse_version(L"94.0.992.31"), *sv::platform::wv2::parse_version(L"120.0.0.0"));
    EXPECT_LT(*sv::platform::wv2::parse_version(L"94.0.992.30"), sv::platform::wv2::MINIMUM_VERSION);
}

TEST_F(Webview2LoaderTest, ARuntimeNeedsAVersionInEitherRoot) {
    const std::wstring dll = make_file(L"120.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    set_string(roots_.machine, CLIENT_STATE, L"EBWebView", folder_ + L"\\120.0");
    auto found = [&] { return sv::platform::wv2::find_runtime(roots_).result; };
    EXPECT_EQ(found(), FoundRuntime::Result::none) << "no version at all";
    set_string(roots_.machine, CLIENTS, L"pv", L"");
    EXPECT_EQ(found(), FoundRuntime::Result::none) << "an empty version";
    set_string(roots_.machine, CLIENTS, L"pv", L"0.0.0.0");
    EXPECT_EQ(found(), FoundRuntime::Result::none) << "the version of an uninstalled runtime";
    set_dword(roots_.user, CLIENTS, L"pv", 120);
    EXPECT_EQ(found(), FoundRuntime::Result::none) << "a version that is not a string";
    set_string(roots_.user, CLIENTS, L"pv", L"120.0.2210.91");
    EXPECT_EQ(found(), FoundRuntime::Result::found) << "installed for the user only";
    set_string(roots_.machine, CLIENTS, L"pv", L"121.0.2277.83");
    const FoundRuntime r = sv::platform::wv2::find_runtime(roots_);
    EXPECT_EQ(r.result, FoundRuntime::Result::found) << "installed for the machine";
    EXPECT_EQ(r.version, L"121.0.2277.83") << "the machine's version first";
    EXPECT_EQ(r.library, dll);
    EXPECT_EQ(r.channel, STABLE);
}

TEST_F(Webview2LoaderTest, RuntimeLibraryIsFoundFromTheClientStateValue) {
    set_string(roots_.machine, CLIENTS, L"pv", L"120.0.2210.91");
    auto library = [&] { return sv::platform::wv2::find_runtime(roots_).library; };
    EXPECT_EQ(library(), L"") << "no value";
    const std::wstring dll = make_file(L"120.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    const std::wstring version_folder = folder_ + L"\\120.0";

    // A value whose folder holds no library is passed over for the next root's.
    set_string(roots_.machine, CLIENT_STATE, L"EBWebView", folder_ + L"\\nothing-here");
    EXPECT_EQ(library(), L"");
    set_string(roots_.user, CLIENT_STATE, L"EBWebView", version_folder);
    EXPECT_EQ(library(), dll);

    // The value may name a file in the version folder, or end in a backslash.
    set_string(roots_.machine, CLIENT_STATE, L"EBWebView", version_folder + L"\\msedgewebview2.exe");
    EXPECT_EQ(library(), dll);
    set_string(roots_.machine, CLIENT_STATE, L"EBWebView", version_folder + L"\\");
    EXPECT_EQ(library(), dll);
}

TEST_F(Webview2LoaderTest, ChannelsInTheLoadersOrderAndNoneTooOld) {
    const std::wstring stable = make_file(L"stable\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    const std::wstring beta = make_file(L"beta\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    const std::wstring canary = make_file(L"canary\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    set_string(roots_.machine, CLIENT_STATE, L"EBWebView", folder_ + L"\\stable");
    set_string(roots_.machine, client_state(BETA), L"EBWebView", folder_ + L"\\beta");
    set_string(roots_.user, client_state(CANARY), L"EBWebView", folder_ + L"\\canary");

    struct Case {
        const wchar_t *stable, *beta, *canary;  // versions, or "" for none
        FoundRuntime::Result result;
        std::wstring library, version;
    } cases[] = {
        {L"", L"", L"125.0.2535.6", FoundRuntime::Result::found, canary, L"125.0.2535.6"},
        {L"", L"123.0.2420.10", L"125.0.2535.6", FoundRuntime::Result::found, beta, L"123.0.2420.10"},
        {L"120.0.2210.91", L"123.0.2420.10", L"125.0.2535.6", FoundRuntime::Result::found, stable, L"120.0.2210.91"},
        // The oldest with every interface the window needs, and one short of it.
        {L"94.0.992.31", L"", L"", FoundRuntime::Result::found, stable, L"94.0.992.31"},
        {L"94.0.992.30", L"", L"", FoundRuntime::Result::too_old, L"", L"94.0.992.30"},
        // Too old a runtime is passed over for a channel that is new enough.
        {L"93.0.961.52", L"", L"125.0.2535.6", FoundRuntime::Result::found, canary, L"125.0.2535.6"},
        {L"93.0.961.52", L"90.0.818.8", L"", FoundRuntime::Result::too_old, L"", L"93.0.961.52"},
        {L"", L"", L"", FoundRuntime::Result::none, L"", L""},
    };
    for (const auto& c : cases) {
        for (auto [channel, pv] : {std::pair{STABLE, c.stable}, {BETA, c.beta}, {CANARY, c.canary}})
            set_string(roots_.machine, clients(channel), L"pv", pv);
        const FoundRuntime r = sv::platform::wv2::find_runtime(roots_);
        EXPECT_EQ(r.result, c.result) << c.stable << " " << c.beta << " " << c.canary;
        EXPECT_EQ(r.library, c.library) << c.stable << " " << c.beta << " " << c.canary;
        EXPECT_EQ(r.version, c.version) << c.stable << " " << c.beta << " " << c.canary;
    }
}

TEST_F(Webview2LoaderTest, AFixedVersionFolderIsNamedByPolicyThenByTheVariable) {
    const std::wstring program_folder = folder_ + L"\\app";
    EnvVar variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    auto folder = [&] { return sv::platform::wv2::browser_folder_override(L"selvarin.exe", program_folder, roots_); };
    EXPECT_EQ(folder(), L"") << "nothing names one";

    // The variable, absolute or relative to the program's folder.
    variable.set(L"D:\\fixed\\120");
    EXPECT_EQ(folder(), L"D:\\fixed\\120");
    variable.set(L"runtime\\120");
    EXPECT_EQ(folder(), program_folder + L"\\runtime\\120");

    // A policy comes before the variable; the user's policy for every program...
    set_policy(roots_.user, L"*", L"E:\\user-all");
    EXPECT_EQ(folder(), L"E:\\user-all");
    // ... after one for this program by its file name...
    set_policy(roots_.user, L"selvarin.exe", L"E:\\user-selvarin");
    EXPECT_EQ(folder(), L"E:\\user-selvarin");
    set_policy(roots_.user, L"other.exe", L"E:\\other");
    EXPECT_EQ(folder(), L"E:\\user-selvarin") << "another program's";
    // ... and the machine's before the user's.
    set_policy(roots_.machine, L"*", L"F:\\machine-all");
    EXPECT_EQ(folder(), L"F:\\machine-all");
}

TEST_F(Webview2LoaderTest, AnOverrideDecidesWhichRuntimeStartsOrThatNoneDoes) {
    EnvVar variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    // The installed runtime is registered and there.
    make_file(L"120.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    set_string(roots_.machine, CLIENTS, L"pv", L"120.0.2210.91");
    set_string(roots_.machine, CLIENT_STATE, L"EBWebView", folder_ + L"\\120.0");
    FoundRuntime found = sv::platform::wv2::find_runtime(roots_);
    ASSERT_EQ(found.result, FoundRuntime::Result::found);
    EXPECT_FALSE(found.fixed);

    const std::wstring fixed = make_file(L"fixed\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    variable.set((folder_ + L"\\fixed").c_str());
    found = sv::platform::wv2::find_runtime(roots_);
    ASSERT_EQ(found.result, FoundRuntime::Result::found);
    EXPECT_TRUE(found.fixed);
    EXPECT_EQ(found.library, fixed);

    // A folder without the runtime is not passed over for the installed one,
    // and neither is a browser's own installation.
    make_file(L"Edge\\Application\\120.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    for (const wchar_t* named : {L"\\nothing-here", L"\\Edge\\Application\\120.0"}) {
        SCOPED_TRACE(named[1] == L'n' ? "a folder without the runtime" : "a browser's own installation");
        variable.set((folder_ + named).c_str());
        EXPECT_EQ(sv::platform::wv2::find_runtime(roots_).result, FoundRuntime::Result::none);
        EXPECT_TRUE(sv::platform::wv2::create_environment(folder_, nullptr, roots_).runtime_missing);
    }
}

TEST_F(Webview2LoaderTest, ALoaderBesideTheProgramIsNeverLoaded) {
    // The SDK's loader DLL where the program is: whoever could write there
    // would get code run in every user's program.
    wchar_t exe[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::wstring beside(exe, n);
    beside = beside.substr(0, beside.find_last_of(L"\\/") + 1) + L"WebView2Loader.dll";
    ASSERT_TRUE(::CopyFileW(sv::test::wide_of(SV_FAKE_LOADER_DLL).c_str(), beside.c_str(), FALSE));
    struct Remove {
        std::wstring path;
        ~Remove() { ::DeleteFileW(path.c_str()); }
    } remove{beside};
    EnvVar variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    const auto started = sv::platform::wv2::create_environment(folder_, nullptr, roots_);
    EXPECT_TRUE(started.runtime_missing) << "no runtime registered: nothing to start on";
    EXPECT_EQ(started.route, sv::platform::wv2::Route::none);
    EXPECT_EQ(::GetModuleHandleW(L"WebView2Loader.dll"), nullptr) << "the loader beside the program was loaded";
}

TEST_F(Webview2LoaderTest, NothingToStartOnIsAMissingRuntime) {
    EnvVar variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    auto started = sv::platform::wv2::create_environment(folder_, nullptr, roots_);
    EXPECT_TRUE(started.runtime_missing) << "no keys";
    EXPECT_EQ(started.route, sv::platform::wv2::Route::none);

    // Registered, but too old: nothing is loaded.
    make_file(L"120.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll", "not a library");
    set_string(roots_.machine, CLIENT_STATE, L"EBWebView", folder_ + L"\\120.0");
    set_string(roots_.machine, CLIENTS, L"pv", L"92.0.902.84");
    started = sv::platform::wv2::create_environment(folder_, nullptr, roots_);
    EXPECT_FALSE(started.runtime_missing);
    EXPECT_TRUE(started.runtime_too_old);
    EXPECT_EQ(started.route, sv::platform::wv2::Route::none);

    // Registered, but the library is no library: installing again is what helps.
    set_string(roots_.machine, CLIENTS, L"pv", L"120.0.2210.91");
    started = sv::platform::wv2::create_environment(folder_, nullptr, roots_);
    EXPECT_TRUE(started.runtime_missing);
    EXPECT_FALSE(started.runtime_too_old);
    EXPECT_EQ(started.route, sv::platform::wv2::Route::installed_runtime);
    EXPECT_TRUE(FAILED(started.result));
}

}  // namespace
