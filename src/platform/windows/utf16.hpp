// UTF-8 inside, UTF-16 at the Win32 edge, and Win32 error codes whose text is
// UTF-8 (the standard system category gives the ANSI code page's bytes).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <windows.h>

namespace sv::platform::win {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
inline std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

// Win32 error codes: compared with std::errc as the standard system category
// does, worded by the system in UTF-8.
inline const std::error_category& win32_category() {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "win32"; }
        std::error_condition default_error_condition(int v) const noexcept override {
            return std::system_category().default_error_condition(v);
        }
        std::string message(int v) const override {
            wchar_t* buf = nullptr;
            const DWORD n = ::FormatMessageW(
                FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                static_cast<DWORD>(v), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
            std::wstring text = n > 0 && buf ? std::wstring(buf, n) : std::wstring();
            if (buf) ::LocalFree(buf);
            while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                                     text.back() == L'.'))
                text.pop_back();
            return text.empty() ? "error " + std::to_string(static_cast<unsigned long>(v)) : narrow(text);
        }
    };
    static const Category category;
    return category;
}

inline std::error_code win32_error(DWORD code) { return {static_cast<int>(code), win32_category()}; }
inline std::error_code last_error() { return win32_error(::GetLastError()); }

// Owns a kernel handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_) ::CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace sv::platform::win
