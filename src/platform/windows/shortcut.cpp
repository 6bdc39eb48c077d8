// The desktop shortcut on Windows: an Internet shortcut ("<name>.url", the
// form Explorer opens in the default browser) in the user's Desktop known
// folder, which may be redirected (OneDrive, a network share) and is named in
// the user's language.
#include "files.hpp"
#include "shortcut.hpp"

#include <cwctype>
#include <string_view>
#include <system_error>

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "utf16.hpp"

namespace sv::platform {

namespace {

// The Desktop known folder as configured, whether it exists or not: only this
// one level is made when it is missing.
std::wstring desktop_folder(std::error_code& ec) {
    PWSTR p = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, nullptr, &p);
    std::wstring out;
    if (SUCCEEDED(hr) && p) out = p;
    if (p) ::CoTaskMemFree(p);
    if (FAILED(hr))
        ec = win::win32_error(HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : ERROR_PATH_NOT_FOUND);
    while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
    return out;
}

// A name Explorer can show as one file: none of the characters a file name
// cannot hold, no device name, no final dot or space.
bool valid_name(const std::wstring& n) {
    if (n.empty() || n.back() == L'.' || n.back() == L' ') return false;
    for (wchar_t c : n)
        if (c < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) return false;
    std::wstring stem = n.substr(0, n.find(L'.'));
    for (auto& c : stem) c = static_cast<wchar_t>(std::towupper(c));
    for (const wchar_t* dev : {L"CON", L"PRN", L"AUX", L"NUL"})
        if (stem == dev) return false;
    if (stem.size() == 4 && (stem.rfind(L"COM", 0) == 0 || stem.rfind(L"LPT", 0) == 0) && stem[3] >= L'0' &&
        stem[3] <= L'9')
        return false;
    return true;
}

// The file is read as an INI file in the ANSI code page, so the address is
// kept to ASCII: every byte outside printable ASCII (UTF-8 of a Korean path,
// a space, a line break that would start a key of its own) is percent-encoded,
// which browsers read as the same address.
std::string ascii_url(const std::string& url) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : url) {
        if (c > 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The program's icon installed beside it, when the INI form can name it (an
// ASCII path); else Explorer shows the browser's.
std::string icon_lines() {
    const std::string exe = executable_path();
    const auto slash = exe.find_last_of("\\/");
    if (slash == std::string::npos) return "";
    const std::string ico = exe.substr(0, slash) + "\\selvarin.ico";
    for (unsigned char c : ico)
        if (c < 0x20 || c >= 0x7f) return "";
    const DWORD attrs = ::GetFileAttributesW(win::widen(ico).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return "";
    return "IconFile=" + ico + "\r\nIconIndex=0\r\n";
}

}  // namespace

std::string write_desktop_shortcut(const std::string& name, const std::string& url) {
    std::error_code ec;
    const std::wstring dir = desktop_folder(ec);
    if (ec) throw ShortcutError(ShortcutStep::folder, "Desktop", ec);
    const std::wstring wname = win::widen(name);
    const std::string path = win::narrow(dir + L"\\" + wname + L".url");
    if (name.find('\0') != std::string::npos || !valid_name(wname))
        throw ShortcutError(ShortcutStep::file, path, std::make_error_code(std::errc::invalid_argument));
    // Only this one level: a desktop folder whose parent is missing is not one
    // the user has.
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        throw ShortcutError(ShortcutStep::folder, win::narrow(dir), win::last_error());

    // The lines of an INI file, ended in CRLF as Windows writes them.
    const std::string content = "[InternetShortcut]\r\n"
                                "URL=" + ascii_url(url) + "\r\n" + icon_lines();
    try {
        write_file_atomic(path, content);
    } catch (const std::system_error& e) {
        throw ShortcutError(ShortcutStep::file, path, e.code());
    }
    return path;
}

}  // namespace sv::platform
