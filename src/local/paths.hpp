// Installation and resource folders and the fixed paths built from them.
#pragma once

#include <functional>
#include <string>

namespace sv_app {

struct Paths {
    std::string BASE;       // installation folder
    std::string HERE;       // resource folder (packaged resources: the icon)
    std::string CFG;        // BASE/sv_config.json
    std::string ACFG;       // BASE/에이전트설정.json
    std::string ROLE_FILE;  // BASE/sv_role.txt
    std::string TASK;       // scheduled task that runs the local server
    std::string AGENT_EXE;  // BASE/selvarin_agent.exe
    std::string ICON;       // first existing icon candidate, else BASE/selvarin.ico
    std::string ERROR_FILE; // BASE/셀바린앱오류.txt
};

// The installation folder: SV_BASE when set and not empty (as given), otherwise
// the real folder of the running executable.
std::string find_base(const char* sv_base, const std::string& exe_path);

// Derives every path from the two folders. Pure, for tests.
Paths derive_paths(const std::string& base, const std::string& here);

// The process's paths, fixed at the first call (made at start-up).
const Paths& paths();

// a / b with exactly one separator.
std::string join(const std::string& a, const std::string& b);

bool file_exists(const std::string& path);

}  // namespace sv_app
