// The real local server component imports system DLLs that are not among
// Windows' known DLLs (WinHTTP, say), which the loader looks for by name: so
// does the fake, with WinHTTP itself, so that the tests see where those
// imports are taken from. (Not version.dll: Wine's own DLLs load that one into
// every program before any component, wherever it is looked for.)
#include <windows.h>
#include <winhttp.h>

extern "C" __attribute__((used)) void* const sv_fake_imports_winhttp = reinterpret_cast<void*>(&::WinHttpCheckPlatform);
