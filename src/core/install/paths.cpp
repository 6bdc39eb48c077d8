#include "paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "files.hpp"
#include "names.hpp"
#include "sv_config.hpp"

namespace sv::core {

using sv::platform::fs_path;
using sv::platform::utf8_of;

std::string join(const std::string& a, const std::string& b) { return utf8_of(fs_path(a) / fs_path(b)); }

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(fs_path(path), ec);
}

namespace {
// The folder holding `path`; "." for a bare name.
std::string parent(const std::string& path) {
    const std::string folder = utf8_of(fs_path(path).parent_path());
    return folder.empty() ? "." : folder;
}
}  // namespace

std::string find_base(const char* sv_base, const std::string& exe_path) {
    if (sv_base && *sv_base) return sv_base;
    return parent(exe_path);
}

Paths derive_paths(const std::string& base, const std::string& here) {
    Paths p;
    p.base = base;
    p.resources = here;
    p.server_config = join(base, names::SERVER_CONFIG);
    p.agent_settings = join(base, names::AGENT_SETTINGS);
    p.role_file = join(base, names::ROLE_FILE);
    p.agent_exe = join(base, sv::config::settings().AGENT_EXE);
    p.error_file = join(base, names::ERROR_FILE);
    const std::string candidates[] = {join(join(here, "local"), names::ICON), join(here, names::ICON),
                                      join(base, names::ICON)};
    p.icon = candidates[2];
    for (const auto& c : candidates) {
        if (file_exists(c)) {
            p.icon = c;
            break;
        }
    }
    return p;
}

const Paths& paths() {
    // The resource folder is the executable's own folder: the icon is installed beside it.
    static const Paths p = [] {
        const std::string exe = sv::platform::executable_path();
        return derive_paths(find_base(std::getenv("SV_BASE"), exe), parent(exe));
    }();
    return p;
}

}  // namespace sv::core
