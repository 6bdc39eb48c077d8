// Dynamic libraries on Windows: the local server component by its full path,
// and a DLL search that never looks in the program's folder or the working
// folder. The scheduled task runs the program as SYSTEM and administrators run
// the set-ups: a DLL planted under a system DLL's name in a folder that others
// may write to must never be the one loaded.
#include "library.hpp"

#include <windows.h>

#include "trusted_rights.hpp"
#include "utf16.hpp"

namespace sv::platform {
namespace {

// Once, before anything of the program loads a DLL: every later search by name
// (the system's own delayed loads included) looks in the system folder only.
// Every program links this file, since the component loader uses it.
const bool g_search_restricted = ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;

// The system's text for `code`, as UTF-8; "" when it has none.
std::string loader_text(DWORD code) {
    if (code == ERROR_SUCCESS) return "";
    return win::win32_error(code).message();
}

}  // namespace

std::string library_file_name(const std::string& stem) { return stem + ".dll"; }

void* library_open(const std::string& path, std::string& error) {
    (void)g_search_restricted;
    std::wstring w = win::widen(path);
    // The loader takes only backslashes in a path it is to search beside.
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    // What the library itself needs comes from the system folder, and from its
    // own folder only when no one but the administrators may change what is
    // in it: the installer's folder, not one where anyone can drop a DLL.
    DWORD search = LOAD_LIBRARY_SEARCH_SYSTEM32;
    if (const auto cut = w.find_last_of(L'\\'); cut != std::wstring::npos && cut > 0 &&
        win::only_administrators_change(w.substr(0, cut == 2 && w[1] == L':' ? 3 : cut)))
        search |= LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    HMODULE h = ::LoadLibraryExW(w.c_str(), nullptr, search);
    if (!h) error = loader_text(::GetLastError());
    return reinterpret_cast<void*>(h);
}

void* library_symbol(void* handle, const char* name, std::string& error) {
    FARPROC p = ::GetProcAddress(static_cast<HMODULE>(handle), name);
    if (!p) {
        error = loader_text(::GetLastError());
        return nullptr;
    }
    return reinterpret_cast<void*>(p);
}

void library_close(void* handle) {
    if (handle) ::FreeLibrary(static_cast<HMODULE>(handle));
}

}  // namespace sv::platform
