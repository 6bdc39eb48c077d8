// Installation and resource folders and the fixed paths built from them.
#pragma once

#include <functional>
#include <string>

namespace sv::core {

// Every member is UTF-8 text; files are opened through sv::platform::fs_path.
struct Paths {
    std::string base;            // installation folder
    std::string resources;       // resource folder (packaged resources: the icon)
    std::string server_config;   // base/sv_config.json
    std::string agent_settings;  // base/에이전트설정.json
    std::string role_file;       // base/sv_role.txt
    std::string agent_exe;       // base/selvarin_agent.exe
    std::string icon;            // first existing icon candidate, else base/selvarin.ico
    std::string error_file;      // base/셀바린앱오류.txt
};

// The installation folder: SV_BASE when set and not empty (as given), otherwise
// the real folder of the running executable.
std::string find_base(const char* sv_base, const std::string& exe_path);

// Derives every path from the two folders. Pure, for tests.
Paths derive_paths(const std::string& base, const std::string& here);

// The process's paths, fixed at the first call (made at start-up).
const Paths& paths();

// b inside folder a (UTF-8 paths), with the platform's separator where a does not
// end in one; std::filesystem's rules, so an absolute b stands for itself.
std::string join(const std::string& a, const std::string& b);

// True when something exists at `path` (UTF-8); false also when it cannot be told.
bool file_exists(const std::string& path);

}  // namespace sv::core
