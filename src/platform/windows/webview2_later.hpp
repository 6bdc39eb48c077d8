// The WebView2 interfaces reached from the web view by QueryInterface:
// downloads, context menus and the web view's own later revisions
// (ICoreWebView2_2 on). Written as webview2.hpp is, and held to their slots
// by the same test: one method per line, each ending in "// <slot>".
#pragma once

#include "webview2.hpp"

namespace sv::platform::wv2 {

// ---------------------------------------------------------------- later additions: downloads, context menus
//
// Reached by QueryInterface on ICoreWebView2; a runtime too old for one
// answers E_NOINTERFACE and the feature is left out.

struct ICoreWebView2Deferral : IUnknown {
    static constexpr GUID iid = make_iid("c10e7f7b-b585-46f0-a623-8befbf3e4ee0");
    virtual HRESULT STDMETHODCALLTYPE Complete() = 0;  // 3
};

struct ICoreWebView2DownloadOperation : IUnknown {
    static constexpr GUID iid = make_iid("3d6b6cf2-afe1-44c7-a995-c65117714336");
    virtual HRESULT STDMETHODCALLTYPE unused_add_BytesReceivedChanged() { return E_NOTIMPL; }  // 3
    virtual HRESULT STDMETHODCALLTYPE unused_remove_BytesReceivedChanged() { return E_NOTIMPL; }  // 4
    virtual HRESULT STDMETHODCALLTYPE unused_add_EstimatedEndTimeChanged() { return E_NOTIMPL; }  // 5
    virtual HRESULT STDMETHODCALLTYPE unused_remove_EstimatedEndTimeChanged() { return E_NOTIMPL; }  // 6
    virtual HRESULT STDMETHODCALLTYPE unused_add_StateChanged() { return E_NOTIMPL; }  // 7
    virtual HRESULT STDMETHODCALLTYPE unused_remove_StateChanged() { return E_NOTIMPL; }  // 8
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 9
};

struct ICoreWebView2DownloadStartingEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("e99bbe21-43e9-4544-a732-282764eafa60");
    virtual HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** operation) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;  // 10
};

struct ICoreWebView2DownloadStartingEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("efedc989-c396-41ca-83f7-07f845a55724");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2DownloadStartingEventArgs* args) = 0;  // 3
};

struct ICoreWebView2ContextMenuItem : IUnknown {
    static constexpr GUID iid = make_iid("7aed49e3-a93f-497a-811c-749c6b6b6c65");
    // The item's fixed name ("copy", "paste", "cut", "selectAll", "reload", ...).
    virtual HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE unused_get_Label() { return E_NOTIMPL; }  // 4
    virtual HRESULT STDMETHODCALLTYPE unused_get_CommandId() { return E_NOTIMPL; }  // 5
    virtual HRESULT STDMETHODCALLTYPE unused_get_ShortcutKeyDescription() { return E_NOTIMPL; }  // 6
    virtual HRESULT STDMETHODCALLTYPE unused_get_Icon() { return E_NOTIMPL; }  // 7
    virtual HRESULT STDMETHODCALLTYPE unused_get_Kind() { return E_NOTIMPL; }  // 8
    virtual HRESULT STDMETHODCALLTYPE unused_put_IsEnabled() { return E_NOTIMPL; }  // 9
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsEnabled() { return E_NOTIMPL; }  // 10
    virtual HRESULT STDMETHODCALLTYPE unused_put_IsChecked() { return E_NOTIMPL; }  // 11
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsChecked() { return E_NOTIMPL; }  // 12
    virtual HRESULT STDMETHODCALLTYPE unused_get_Children() { return E_NOTIMPL; }  // 13
    virtual HRESULT STDMETHODCALLTYPE unused_add_CustomItemSelected() { return E_NOTIMPL; }  // 14
    virtual HRESULT STDMETHODCALLTYPE unused_remove_CustomItemSelected() { return E_NOTIMPL; }  // 15
};

struct ICoreWebView2ContextMenuItemCollection : IUnknown {
    static constexpr GUID iid = make_iid("f562a2f5-c415-45cf-b909-d4b7c1e276d3");
    virtual HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** item) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE InsertValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem* item) = 0;  // 6
};

struct ICoreWebView2ContextMenuTarget : IUnknown {
    static constexpr GUID iid = make_iid("b8611d99-eed6-4f3f-902c-a198502ad472");
    virtual HRESULT STDMETHODCALLTYPE get_Kind(int* kind) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_IsEditable(BOOL* editable) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE get_IsRequestedForMainFrame(BOOL* main_frame) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE unused_get_PageUri() { return E_NOTIMPL; }  // 6
    virtual HRESULT STDMETHODCALLTYPE unused_get_FrameUri() { return E_NOTIMPL; }  // 7
    virtual HRESULT STDMETHODCALLTYPE unused_get_HasLinkUri() { return E_NOTIMPL; }  // 8
    virtual HRESULT STDMETHODCALLTYPE unused_get_LinkUri() { return E_NOTIMPL; }  // 9
    virtual HRESULT STDMETHODCALLTYPE unused_get_HasLinkText() { return E_NOTIMPL; }  // 10
    virtual HRESULT STDMETHODCALLTYPE unused_get_LinkText() { return E_NOTIMPL; }  // 11
    virtual HRESULT STDMETHODCALLTYPE unused_get_HasSourceUri() { return E_NOTIMPL; }  // 12
    virtual HRESULT STDMETHODCALLTYPE unused_get_SourceUri() { return E_NOTIMPL; }  // 13
    virtual HRESULT STDMETHODCALLTYPE get_HasSelection(BOOL* has_selection) = 0;  // 14
    virtual HRESULT STDMETHODCALLTYPE unused_get_SelectionText() { return E_NOTIMPL; }  // 15
};

struct ICoreWebView2ContextMenuRequestedEventArgs : IUnknown {
    static constexpr GUID iid = make_iid("a1d309ee-c03f-11eb-8529-0242ac130003");
    virtual HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE get_ContextMenuTarget(ICoreWebView2ContextMenuTarget** target) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE unused_get_Location() { return E_NOTIMPL; }  // 5
    virtual HRESULT STDMETHODCALLTYPE unused_put_SelectedCommandId() { return E_NOTIMPL; }  // 6
    virtual HRESULT STDMETHODCALLTYPE unused_get_SelectedCommandId() { return E_NOTIMPL; }  // 7
    // TRUE with nothing else done: no menu at all.
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE unused_GetDeferral() { return E_NOTIMPL; }  // 10
};

struct ICoreWebView2ContextMenuRequestedEventHandler : IUnknown {
    static constexpr GUID iid = make_iid("04d3fe1d-ab87-42fb-a898-da241d35b63c");
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ContextMenuRequestedEventArgs* args) = 0;  // 3
};

// The web view's later revisions, each extending the one before.
struct ICoreWebView2_2 : ICoreWebView2 {
    static constexpr GUID iid = make_iid("9e8f0cf8-e670-4b5e-b2bc-73e061e3184c");
    virtual HRESULT STDMETHODCALLTYPE unused_add_WebResourceResponseReceived() { return E_NOTIMPL; }  // 61
    virtual HRESULT STDMETHODCALLTYPE unused_remove_WebResourceResponseReceived() { return E_NOTIMPL; }  // 62
    virtual HRESULT STDMETHODCALLTYPE unused_NavigateWithWebResourceRequest() { return E_NOTIMPL; }  // 63
    virtual HRESULT STDMETHODCALLTYPE unused_add_DOMContentLoaded() { return E_NOTIMPL; }  // 64
    virtual HRESULT STDMETHODCALLTYPE unused_remove_DOMContentLoaded() { return E_NOTIMPL; }  // 65
    virtual HRESULT STDMETHODCALLTYPE unused_get_CookieManager() { return E_NOTIMPL; }  // 66
    virtual HRESULT STDMETHODCALLTYPE unused_get_Environment() { return E_NOTIMPL; }  // 67
};

struct ICoreWebView2_3 : ICoreWebView2_2 {
    static constexpr GUID iid = make_iid("a0d6df20-3b92-416d-aa0c-437a9c727857");
    virtual HRESULT STDMETHODCALLTYPE unused_TrySuspend() { return E_NOTIMPL; }  // 68
    virtual HRESULT STDMETHODCALLTYPE unused_Resume() { return E_NOTIMPL; }  // 69
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsSuspended() { return E_NOTIMPL; }  // 70
    virtual HRESULT STDMETHODCALLTYPE unused_SetVirtualHostNameToFolderMapping() { return E_NOTIMPL; }  // 71
    virtual HRESULT STDMETHODCALLTYPE unused_ClearVirtualHostNameToFolderMapping() { return E_NOTIMPL; }  // 72
};

// From runtime 92 on.
struct ICoreWebView2_4 : ICoreWebView2_3 {
    static constexpr GUID iid = make_iid("20d02d59-6df2-42dc-bd06-f98a694b1302");
    virtual HRESULT STDMETHODCALLTYPE unused_add_FrameCreated() { return E_NOTIMPL; }  // 73
    virtual HRESULT STDMETHODCALLTYPE unused_remove_FrameCreated() { return E_NOTIMPL; }  // 74
    virtual HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler, EventToken* token) = 0;  // 75
    virtual HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventToken token) = 0;  // 76
};

struct ICoreWebView2_5 : ICoreWebView2_4 {
    static constexpr GUID iid = make_iid("bedb11b8-d63c-11eb-b8bc-0242ac130003");
    virtual HRESULT STDMETHODCALLTYPE unused_add_ClientCertificateRequested() { return E_NOTIMPL; }  // 77
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ClientCertificateRequested() { return E_NOTIMPL; }  // 78
};

struct ICoreWebView2_6 : ICoreWebView2_5 {
    static constexpr GUID iid = make_iid("499aadac-d92c-4589-8a75-111bfc167795");
    virtual HRESULT STDMETHODCALLTYPE unused_OpenTaskManagerWindow() { return E_NOTIMPL; }  // 79
};

struct ICoreWebView2_7 : ICoreWebView2_6 {
    static constexpr GUID iid = make_iid("79c24d83-09a3-45ae-9418-487f32a58740");
    virtual HRESULT STDMETHODCALLTYPE unused_PrintToPdf() { return E_NOTIMPL; }  // 80
};

struct ICoreWebView2_8 : ICoreWebView2_7 {
    static constexpr GUID iid = make_iid("e9632730-6e1e-43ab-b7b8-7b2c9e62e094");
    virtual HRESULT STDMETHODCALLTYPE unused_add_IsMutedChanged() { return E_NOTIMPL; }  // 81
    virtual HRESULT STDMETHODCALLTYPE unused_remove_IsMutedChanged() { return E_NOTIMPL; }  // 82
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsMuted() { return E_NOTIMPL; }  // 83
    virtual HRESULT STDMETHODCALLTYPE unused_put_IsMuted() { return E_NOTIMPL; }  // 84
    virtual HRESULT STDMETHODCALLTYPE unused_add_IsDocumentPlayingAudioChanged() { return E_NOTIMPL; }  // 85
    virtual HRESULT STDMETHODCALLTYPE unused_remove_IsDocumentPlayingAudioChanged() { return E_NOTIMPL; }  // 86
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsDocumentPlayingAudio() { return E_NOTIMPL; }  // 87
};

struct ICoreWebView2_9 : ICoreWebView2_8 {
    static constexpr GUID iid = make_iid("4d7b2eab-9fdc-468d-b998-a9260b5ed651");
    virtual HRESULT STDMETHODCALLTYPE unused_add_IsDefaultDownloadDialogOpenChanged() { return E_NOTIMPL; }  // 88
    virtual HRESULT STDMETHODCALLTYPE unused_remove_IsDefaultDownloadDialogOpenChanged() { return E_NOTIMPL; }  // 89
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsDefaultDownloadDialogOpen() { return E_NOTIMPL; }  // 90
    virtual HRESULT STDMETHODCALLTYPE unused_OpenDefaultDownloadDialog() { return E_NOTIMPL; }  // 91
    virtual HRESULT STDMETHODCALLTYPE unused_CloseDefaultDownloadDialog() { return E_NOTIMPL; }  // 92
    virtual HRESULT STDMETHODCALLTYPE unused_get_DefaultDownloadDialogCornerAlignment() { return E_NOTIMPL; }  // 93
    virtual HRESULT STDMETHODCALLTYPE unused_put_DefaultDownloadDialogCornerAlignment() { return E_NOTIMPL; }  // 94
    virtual HRESULT STDMETHODCALLTYPE unused_get_DefaultDownloadDialogMargin() { return E_NOTIMPL; }  // 95
    virtual HRESULT STDMETHODCALLTYPE unused_put_DefaultDownloadDialogMargin() { return E_NOTIMPL; }  // 96
};

struct ICoreWebView2_10 : ICoreWebView2_9 {
    static constexpr GUID iid = make_iid("b1690564-6f5a-4983-8e48-31d1143fecdb");
    virtual HRESULT STDMETHODCALLTYPE unused_add_BasicAuthenticationRequested() { return E_NOTIMPL; }  // 97
    virtual HRESULT STDMETHODCALLTYPE unused_remove_BasicAuthenticationRequested() { return E_NOTIMPL; }  // 98
};

// From runtime 98 on.
struct ICoreWebView2_11 : ICoreWebView2_10 {
    static constexpr GUID iid = make_iid("0be78e56-c193-4051-b943-23b460c08bdb");
    virtual HRESULT STDMETHODCALLTYPE unused_CallDevToolsProtocolMethodForSession() { return E_NOTIMPL; }  // 99
    virtual HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* handler, EventToken* token) = 0;  // 100
    virtual HRESULT STDMETHODCALLTYPE remove_ContextMenuRequested(EventToken token) = 0;  // 101
};

}  // namespace sv::platform::wv2
