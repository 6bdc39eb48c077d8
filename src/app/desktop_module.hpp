// The desktop role's module beside the executable: its file and its one entry.
// The executable loads it for the desktop role only, so the other roles never
// have GTK, WebKitGTK or AppIndicator in their process.
#pragma once

namespace sv::app::desktop_module {

// The file's name without the system's suffix (selvarin_desktop.so).
inline constexpr const char* STEM = "selvarin_desktop";
// Runs the desktop app and reports a failure to start as the desktop role does
// (the start-up error file, the error box); the process's exit status.
inline constexpr const char* ENTRY = "sv_desktop_main";
using Entry = int (*)();

// The desktop role, as the build provides it: from the module (desktop_loader.cpp)
// or linked in (desktop_linked.cpp). The process's exit status.
int run_desktop_role();

}  // namespace sv::app::desktop_module

// What a module exports is its build's business (a version script), not the
// declaration's.
extern "C" int sv_desktop_main(void);
