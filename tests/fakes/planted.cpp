// A DLL that stands for one planted where a program of ours might look for a
// DLL by name (winhttp.dll beside the local server component or the program):
// it says so when anything loads it, by a file beside itself named after it
// with ".loaded" added, and it has the export the fake component imports from
// the real winhttp.dll, so that a load through it would succeed and go
// unnoticed but for that file.
#include <windows.h>

namespace {

void say_loaded(HMODULE self) {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH * 4 - 8);
    if (n == 0 || n >= MAX_PATH * 4 - 8) return;
    lstrcpyW(path + n, L".loaded");
    const HANDLE h = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) say_loaded(self);
    return TRUE;
}

// Exported as WinHttpCheckPlatform (planted.def).
extern "C" BOOL WINAPI sv_planted_check_platform() { return TRUE; }
