// Functions of the system DLLs that are not among Windows' known DLLs (WinHTTP,
// BCrypt). Imported the usual way, they would be looked for in the program's
// own folder before the system folder, and the installation folder is one that
// ordinary users may add files to while the scheduled task runs the program as
// SYSTEM. So they are loaded at first use, from the system folder alone.
#pragma once

#include <windows.h>

namespace sv::platform::win {

// The function `name` of system DLL `dll`, or nullptr when either is missing.
template <class F>
F system_function(const wchar_t* dll, const char* name) {
    HMODULE module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace sv::platform::win
