// The WebView2 COM interfaces this program uses, declared in our own form from
// the published interface facts (SDK 1.0 and later): each interface's ID and
// the order of its methods are an ABI and must stay exactly as they are.
// Methods we do not call keep their place as typed placeholders (HRESULT(),
// returning E_NOTIMPL when an implementation of ours does not override them).
//
// The interfaces reached from the web view later (downloads, context menus,
// its revisions) are in webview2_later.hpp.
//
// The number at the end of each method's line is its vtable slot (IUnknown
// holds 0-2). A unit test (tests/unit/windows/webview2_slots_test.cpp) reads
// these lines (and webview2_later.hpp's) at build time, computes every declared method's real slot and
// fails when one differs, so a dropped or swapped entry cannot go unnoticed.
// Keep one method per line, each ending in "// <slot>".
//
// The loaders' entry points (not declared here: see webview2_loader.hpp):
// - WebView2Loader.dll, the documented loader, exports
//     HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
//         PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
//         ICoreWebView2EnvironmentOptions* environmentOptions,
//         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);
// - the installed runtime's EBWebView\x64\EmbeddedBrowserWebView.dll, which that
//   loader calls after finding the runtime, exports
//     HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
//         bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
//         IUnknown* environmentOptions,
//         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);
//   with checkRunningInstance true and runtimeType 0 for an installed
//   (Evergreen) runtime. Both return at once; the handler is invoked later on
//   the calling thread, which must be an STA thread pumping messages.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <cstdint>

namespace sv::platform::wv2 {

// An interface ID from its registry form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx",
// so each ID is written once, as documentation shows it.
namespace detail {
constexpr unsigned hex(char c) {
    return c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : unsigned(c - 'A' + 10);
}
constexpr unsigned long long hex_run(const char* s, int n) {
    unsigned long long v = 0;
    for (int i = 0; i < n; ++i) v = v * 16 + hex(s[i]);
    return v;
}
}  // namespace detail

constexpr GUID make_iid(const char (&s)[37]) {
    GUID g{};
    g.Data1 = static_cast<unsigned long>(detail::hex_run(s, 8));
    g.Data2 = static_cast<unsigned short>(detail::hex_run(s + 9, 4));
    g.Data3 = static_cast<unsigned short>(detail::hex_run(s + 14, 4));
    g.Data4[0] = static_cast<unsigned char>(detail::hex_run(s + 19, 2));
    g.Data4[1] = static_cast<unsigned char>(detail::hex_run(s + 21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<unsigned char>(detail::hex_run(s + 24 + 2 * i, 2));
    return g;
}

// EventRegistrationToken: identifies one added event handler.
struct EventToken {
    std::int64_t value;
};

enum ProcessFailedKind : int {
    browser_process_exited = 0,
    render_process_exited = 1,
    render_process_unresponsive = 2,
    frame_render_process_exited = 3,  // later runtimes: a frame's own process
};

enum WebResourceContext : int {
    resource_all = 0,
    resource_document = 1,
};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2ContentLoadingEventArgs;
struct ICoreWebView2SourceChangedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;

// ---------------------------------------------------------------- completion and event handlers

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    static constexpr GUID iid = make_iid("4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d");
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* result) = 0;  // 3
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    static constexpr GUID iid = make_iid("6c4819f3-c9b7-4260-8127-c9f5bde7f68c");
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* result) = 0;  // 3
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
    static constexpr GUID iid = make_iid("b99369f3-9b11-47b5-bc6f-8e7895fcea17");
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;  // 3
};

struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
    static constexpr GUID iid = make_iid("49511172-cc67-4bca-9923-137112f4c4cc");
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR resultObjectAsJson) = 0;  // 3
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("57213f19-00e6-49fa-8e07-898ea01ecbd2");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("9adbe429-f36d-432b-9ddc-f8881fbd76e3");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("d33a35bf-1c49-4f98-93ab-006e0533fe1c");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2ContentLoadingEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("364471e7-f2be-4910-bdba-d72077d51c4b");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs* args) = 0;  // 3
};

struct ICoreWebView2SourceChangedEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("3c067f9f-5388-4772-8b48-79f7ef1ab37c");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("d4c185fe-c81c-4989-97af-2d3fa7ab5651");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("ab00b74c-15f1-4646-80e8-e76341d25d71");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;  // 3
};

// ---------------------------------------------------------------- environment

struct ICoreWebView2Environment : IUnknown {
    static constexpr GUID iid = make_iid("b96d755e-0319-4e92-a296-23436f46a1fc");
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
    // `headers`: "Name: value" lines separated by CRLF.
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers, ICoreWebView2WebResourceResponse** response) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE unused_add_NewBrowserVersionAvailable() { return E_NOTIMPL; }  // 6
    virtual HRESULT STDMETHODCALLTYPE unused_remove_NewBrowserVersionAvailable() { return E_NOTIMPL; }  // 7
};

// The environment's later revisions, each extending the one before; the fifth
// (runtime 94 on) tells when the browser's processes have all ended.
struct ICoreWebView2BrowserProcessExitedEventArgs;

enum BrowserProcessExitKind : int {
    browser_exit_normal = 0,  // every web view of it was closed
    browser_exit_failed = 1,  // it ended on its own (a crash); ProcessFailed came first
};

struct ICoreWebView2BrowserProcessExitedEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("fa504257-a216-4911-a860-fe8825712861");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Environment* sender, ICoreWebView2BrowserProcessExitedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2BrowserProcessExitedEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("1f00663f-af8c-4782-9cdd-dd01c52e34cb");
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(BrowserProcessExitKind* kind) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) = 0;  // 4
};

struct ICoreWebView2Environment2 : ICoreWebView2Environment {
    static constexpr GUID iid = make_iid("41f3632b-5ef4-404f-ad82-2d606c5a9a21");
    virtual HRESULT STDMETHODCALLTYPE unused_CreateWebResourceRequest() { return E_NOTIMPL; }  // 8
};

struct ICoreWebView2Environment3 : ICoreWebView2Environment2 {
    static constexpr GUID iid = make_iid("80a22ae3-be7c-4ce2-afe1-5a50056cdeeb");
    virtual HRESULT STDMETHODCALLTYPE unused_CreateCoreWebView2CompositionController() { return E_NOTIMPL; }  // 9
    virtual HRESULT STDMETHODCALLTYPE unused_CreateCoreWebView2PointerInfo() { return E_NOTIMPL; }  // 10
};

struct ICoreWebView2Environment4 : ICoreWebView2Environment3 {
    static constexpr GUID iid = make_iid("20944379-6dcf-41d6-a0a0-abc0fc50de0d");
    virtual HRESULT STDMETHODCALLTYPE unused_GetAutomationProviderForWindow() { return E_NOTIMPL; }  // 11
};

// Raised once the browser process and all it started have ended and let go of
// the user data folder, which only then may be used by a new environment.
struct ICoreWebView2Environment5 : ICoreWebView2Environment4 {
    static constexpr GUID iid = make_iid("319e423d-e0d7-4b8d-9254-ae9475de9b17");
    virtual HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler, EventToken* token) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventToken token) = 0;  // 13
};

// ---------------------------------------------------------------- controller

struct ICoreWebView2Controller : IUnknown {
    static constexpr GUID iid = make_iid("4d00c0d1-9434-4eb6-8078-8697a560334f");
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE unused_get_ZoomFactor() { return E_NOTIMPL; }  // 7
    virtual HRESULT STDMETHODCALLTYPE unused_put_ZoomFactor() { return E_NOTIMPL; }  // 8
    virtual HRESULT STDMETHODCALLTYPE unused_add_ZoomFactorChanged() { return E_NOTIMPL; }  // 9
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ZoomFactorChanged() { return E_NOTIMPL; }  // 10
    virtual HRESULT STDMETHODCALLTYPE unused_SetBoundsAndZoomFactor() { return E_NOTIMPL; }  // 11
    // reason: 0 programmatic, 1 next, 2 previous.
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE unused_add_MoveFocusRequested() { return E_NOTIMPL; }  // 13
    virtual HRESULT STDMETHODCALLTYPE unused_remove_MoveFocusRequested() { return E_NOTIMPL; }  // 14
    virtual HRESULT STDMETHODCALLTYPE unused_add_GotFocus() { return E_NOTIMPL; }  // 15
    virtual HRESULT STDMETHODCALLTYPE unused_remove_GotFocus() { return E_NOTIMPL; }  // 16
    virtual HRESULT STDMETHODCALLTYPE unused_add_LostFocus() { return E_NOTIMPL; }  // 17
    virtual HRESULT STDMETHODCALLTYPE unused_remove_LostFocus() { return E_NOTIMPL; }  // 18
    virtual HRESULT STDMETHODCALLTYPE unused_add_AcceleratorKeyPressed() { return E_NOTIMPL; }  // 19
    virtual HRESULT STDMETHODCALLTYPE unused_remove_AcceleratorKeyPressed() { return E_NOTIMPL; }  // 20
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parentWindow) = 0;  // 21
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) = 0;  // 22
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;  // 23
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;  // 24
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;  // 25
};

// ---------------------------------------------------------------- settings

struct ICoreWebView2Settings : IUnknown {
    static constexpr GUID iid = make_iid("e562e4f0-d7fa-43ac-8d71-c05150499f00");
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* enabled) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL enabled) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* enabled) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* enabled) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* enabled) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* enabled) = 0;  // 13
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;  // 14
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* allowed) = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;  // 16
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* enabled) = 0;  // 17
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;  // 18
    virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* enabled) = 0;  // 19
    virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) = 0;  // 20
};

struct ICoreWebView2Settings2 : ICoreWebView2Settings {
    static constexpr GUID iid = make_iid("ee9a0f68-f46c-4e32-ac23-ef8cac224d2a");
    virtual HRESULT STDMETHODCALLTYPE unused_get_UserAgent() { return E_NOTIMPL; }  // 21
    virtual HRESULT STDMETHODCALLTYPE unused_put_UserAgent() { return E_NOTIMPL; }  // 22
};

// From runtime 86 on; older runtimes answer E_NOINTERFACE.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
    static constexpr GUID iid = make_iid("fdb5ab74-af33-4854-84f0-0a631deb5eba");
    virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* enabled) = 0;  // 23
    virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;  // 24
};

// ---------------------------------------------------------------- the web view

struct ICoreWebView2 : IUnknown {
    static constexpr GUID iid = make_iid("76eceacb-0462-4d94-ac83-423a6793775e");
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
    // The top document's address; the caller frees it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler, EventToken* token) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken token) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler, EventToken* token) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken token) = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler, EventToken* token) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken token) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE unused_add_HistoryChanged() { return E_NOTIMPL; }  // 13
    virtual HRESULT STDMETHODCALLTYPE unused_remove_HistoryChanged() { return E_NOTIMPL; }  // 14
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler, EventToken* token) = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken token) = 0;  // 16
    // A frame inside the page is about to navigate; the same arguments as NavigationStarting.
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler, EventToken* token) = 0;  // 17
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken token) = 0;  // 18
    virtual HRESULT STDMETHODCALLTYPE unused_add_FrameNavigationCompleted() { return E_NOTIMPL; }  // 19
    virtual HRESULT STDMETHODCALLTYPE unused_remove_FrameNavigationCompleted() { return E_NOTIMPL; }  // 20
    virtual HRESULT STDMETHODCALLTYPE unused_add_ScriptDialogOpening() { return E_NOTIMPL; }  // 21
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ScriptDialogOpening() { return E_NOTIMPL; }  // 22
    virtual HRESULT STDMETHODCALLTYPE unused_add_PermissionRequested() { return E_NOTIMPL; }  // 23
    virtual HRESULT STDMETHODCALLTYPE unused_remove_PermissionRequested() { return E_NOTIMPL; }  // 24
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler, EventToken* token) = 0;  // 25
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken token) = 0;  // 26
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;  // 27
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;  // 28
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;  // 29
    virtual HRESULT STDMETHODCALLTYPE unused_CapturePreview() { return E_NOTIMPL; }  // 30
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;  // 31
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;  // 32
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) = 0;  // 33
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler, EventToken* token) = 0;  // 34
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) = 0;  // 35
    virtual HRESULT STDMETHODCALLTYPE unused_CallDevToolsProtocolMethod() { return E_NOTIMPL; }  // 36
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) = 0;  // 37
    virtual HRESULT STDMETHODCALLTYPE unused_get_CanGoBack() { return E_NOTIMPL; }  // 38
    virtual HRESULT STDMETHODCALLTYPE unused_get_CanGoForward() { return E_NOTIMPL; }  // 39
    virtual HRESULT STDMETHODCALLTYPE unused_GoBack() { return E_NOTIMPL; }  // 40
    virtual HRESULT STDMETHODCALLTYPE unused_GoForward() { return E_NOTIMPL; }  // 41
    virtual HRESULT STDMETHODCALLTYPE unused_GetDevToolsProtocolEventReceiver() { return E_NOTIMPL; }  // 42
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;  // 43
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler, EventToken* token) = 0;  // 44
    virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken token) = 0;  // 45
    virtual HRESULT STDMETHODCALLTYPE unused_add_DocumentTitleChanged() { return E_NOTIMPL; }  // 46
    virtual HRESULT STDMETHODCALLTYPE unused_remove_DocumentTitleChanged() { return E_NOTIMPL; }  // 47
    virtual HRESULT STDMETHODCALLTYPE unused_get_DocumentTitle() { return E_NOTIMPL; }  // 48
    virtual HRESULT STDMETHODCALLTYPE unused_AddHostObjectToScript() { return E_NOTIMPL; }  // 49
    virtual HRESULT STDMETHODCALLTYPE unused_RemoveHostObjectFromScript() { return E_NOTIMPL; }  // 50
    virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;  // 51
    virtual HRESULT STDMETHODCALLTYPE unused_add_ContainsFullScreenElementChanged() { return E_NOTIMPL; }  // 52
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ContainsFullScreenElementChanged() { return E_NOTIMPL; }  // 53
    virtual HRESULT STDMETHODCALLTYPE unused_get_ContainsFullScreenElement() { return E_NOTIMPL; }  // 54
    virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler, EventToken* token) = 0;  // 55
    virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken token) = 0;  // 56
    // `uri` may hold * as a wild card ("https://app.selvarin.invalid/*").
    virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext resourceContext) = 0;  // 57
    virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext resourceContext) = 0;  // 58
    virtual HRESULT STDMETHODCALLTYPE unused_add_WindowCloseRequested() { return E_NOTIMPL; }  // 59
    virtual HRESULT STDMETHODCALLTYPE unused_remove_WindowCloseRequested() { return E_NOTIMPL; }  // 60
};

// ---------------------------------------------------------------- event arguments

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("0f99a40c-e962-4207-9e92-e3d542eff849");
    // The sending document's address (freed by the caller, CoTaskMemFree).
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* webMessageAsJson) = 0;  // 4
    // E_INVALIDARG when the page posted something other than a string.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;  // 5
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("5b495469-e119-438a-9b18-7604f25f2e49");
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* isUserInitiated) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* isRedirected) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE unused_get_RequestHeaders() { return E_NOTIMPL; }  // 6
    virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;  // 9
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("30d68b7d-20d9-4752-a9ca-ec8448fbb5c1");
    virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* webErrorStatus) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;  // 5
};

struct ICoreWebView2ContentLoadingEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("0c8a1275-9b6b-4901-87ad-70df25bafa6e");
    virtual HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* isErrorPage) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;  // 4
};

struct ICoreWebView2SourceChangedEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("31e0e545-1dba-4266-8914-f63848a1f7d7");
    virtual HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* isNewDocument) = 0;  // 3
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("8155a9a4-1474-4a86-8cae-151b0fa6b8ca");
    virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;  // 3
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("34acb11c-fc37-4418-9132-f9c21d1eafb9");
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE unused_put_NewWindow() { return E_NOTIMPL; }  // 4
    virtual HRESULT STDMETHODCALLTYPE unused_get_NewWindow() { return E_NOTIMPL; }  // 5
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* isUserInitiated) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE unused_GetDeferral() { return E_NOTIMPL; }  // 9
    virtual HRESULT STDMETHODCALLTYPE unused_get_WindowFeatures() { return E_NOTIMPL; }  // 10
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("453e667f-12c7-49d4-be6d-ddbe7956f57a");
    virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE unused_GetDeferral() { return E_NOTIMPL; }  // 6
    virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(WebResourceContext* context) = 0;  // 7
};

// ---------------------------------------------------------------- requests and responses

struct ICoreWebView2WebResourceRequest : IUnknown {
    static constexpr GUID iid = make_iid("97055cd4-512c-4264-8b5f-e3f446cea6a5");
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE unused_get_Headers() { return E_NOTIMPL; }  // 9
};

struct ICoreWebView2WebResourceResponse : IUnknown {
    static constexpr GUID iid = make_iid("aafcc94f-fa27-48fd-97df-830ef75aaec9");
    virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE unused_get_Headers() { return E_NOTIMPL; }  // 5
    virtual HRESULT STDMETHODCALLTYPE get_StatusCode(int* statusCode) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE put_StatusCode(int statusCode) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reasonPhrase) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reasonPhrase) = 0;  // 9
};

}  // namespace sv::platform::wv2
