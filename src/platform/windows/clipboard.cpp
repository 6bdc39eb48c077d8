// Clipboard text through the Win32 clipboard, as Unicode text.
#include "desktop.hpp"

#include <cstring>
#include <string>

#include <windows.h>

#include "utf16.hpp"

namespace sv::platform {
namespace {

// A message-only window of this call owns the clipboard while it is open, so
// that emptying it makes this program the owner and the data is taken; the
// text stays on the clipboard after the window has gone.
class OwnerWindow {
public:
    OwnerWindow()
        : hwnd_(::CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr)) {}
    ~OwnerWindow() {
        if (hwnd_) ::DestroyWindow(hwnd_);
    }
    OwnerWindow(const OwnerWindow&) = delete;
    OwnerWindow& operator=(const OwnerWindow&) = delete;
    HWND get() const { return hwnd_; }

private:
    HWND hwnd_;
};

}  // namespace

bool set_clipboard_text(const std::string& text) {
    const std::wstring wide = win::widen(text);
    const SIZE_T bytes = (wide.size() + 1) * sizeof(wchar_t);  // with the terminator
    OwnerWindow owner;
    // Another program holding the clipboard open: give up at once, say nothing.
    if (!::OpenClipboard(owner.get())) return false;
    ::EmptyClipboard();
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (!block) {
        ::CloseClipboard();
        return false;
    }
    void* p = ::GlobalLock(block);
    if (!p) {
        ::GlobalFree(block);
        ::CloseClipboard();
        return false;
    }
    std::memcpy(p, wide.c_str(), bytes);
    ::GlobalUnlock(block);
    // Once taken, the block is the clipboard's; otherwise it is still ours.
    const bool taken = ::SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    if (!taken) ::GlobalFree(block);
    ::CloseClipboard();
    return taken;
}

}  // namespace sv::platform
