#include "paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform.hpp"
#include "sv_config.hpp"

namespace sv_app {

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

namespace {
std::string parent(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
}  // namespace

std::string find_base(const char* sv_base, const std::string& exe_path) {
    if (sv_base && *sv_base) return sv_base;
    return parent(exe_path);
}

Paths derive_paths(const std::string& base, const std::string& here) {
    Paths p;
    p.BASE = base;
    p.HERE = here;
    p.CFG = join(base, "sv_config.json");
    p.ACFG = join(base, "에이전트설정.json");
    p.ROLE_FILE = join(base, "sv_role.txt");
    p.TASK = "Selvarin-Server";
    p.AGENT_EXE = join(base, sv_config::settings().AGENT_EXE);
    p.ERROR_FILE = join(base, "셀바린앱오류.txt");
    const std::string candidates[] = {join(join(here, "local"), "selvarin.ico"), join(here, "selvarin.ico"),
                                      join(base, "selvarin.ico")};
    p.ICON = candidates[2];
    for (const auto& c : candidates) {
        if (file_exists(c)) {
            p.ICON = c;
            break;
        }
    }
    return p;
}

const Paths& paths() {
    // The resource folder is the executable's own folder: the icon is installed beside it.
    static const Paths p = [] {
        const std::string exe = sv_platform::executable_path();
        return derive_paths(find_base(std::getenv("SV_BASE"), exe), parent(exe));
    }();
    return p;
}

}  // namespace sv_app
