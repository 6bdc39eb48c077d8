// Dynamic libraries on Windows: the local server component by its full path,
// and a DLL search that never looks in the program's folder or the working
// folder. The installation folder may be writable by its users and the
// scheduled task runs the program with more rights than theirs: a DLL planted
// there under a system DLL's name must never be the one loaded.
#include "platform.hpp"

#include <windows.h>

#include "utf16.hpp"

namespace sv_platform {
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
    // What the library itself needs: from its own folder, then the system's.
    HMODULE h = ::LoadLibraryExW(w.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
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

}  // namespace sv_platform
