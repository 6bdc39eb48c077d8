// The desktop role from its module beside the executable, loaded by that role
// only, so that the console set-up and the service never map GTK, WebKitGTK
// or AppIndicator.
#include <ctime>
#include <string>

#include "console.hpp"
#include "desktop_module.hpp"
#include "files.hpp"
#include "library.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "sv_config.hpp"
#include "texts.hpp"
#include "time_text.hpp"

namespace sv::app::desktop_module {
namespace {

// The desktop role's report when its module cannot be had: the start-up error
// file, as the module itself would write it, and standard error, since without
// the module there is no GTK for an error box (the box falls back to the same
// lines when there is no display).
int module_failure(const std::string& message) {
    sv::core::log::note("desktop module", message);
    std::string one_line;
    for (const char c : message) {
        if (c == '\n') one_line += "\\n";
        else if (c != '\r') one_line += c;
    }
    try {
        const std::string stamp = sv::core::local_time_stamp(static_cast<long long>(std::time(nullptr)));
        sv::platform::write_file_atomic(sv::core::paths().error_file, stamp + "\r\nDesktopError: " + one_line);
    } catch (...) {
        // Standard error below still tells.
        sv::core::log::note_caught("desktop module: start-up error file");
    }
    const std::string& brand = sv::config::settings().BRAND;
    sv::platform::write_stderr(brand + "\n" + sv::core::texts::cannot_open(brand, message) + "\n");
    return 1;
}

// The desktop role: the module from the executable's own folder (never from
// SV_BASE, which holds data: the module is program code). It stays loaded for
// the life of the process.
int load_and_run() {
    namespace module = sv::app::desktop_module;
    const std::string path =
        sv::core::join(sv::core::paths().resources, sv::platform::library_file_name(module::STEM));
    std::string why;
    void* lib = sv::platform::library_open(path, why);
    if (!lib) {
        return module_failure(
            sv::core::texts::module_not_loaded(path, why.empty() ? sv::core::texts::UNKNOWN_LOADER_REASON : why));
    }
    void* entry = sv::platform::library_symbol(lib, module::ENTRY, why);
    if (!entry) {
        return module_failure(sv::core::texts::module_entry_missing(
            module::ENTRY, path, why.empty() ? sv::core::texts::UNKNOWN_LOADER_REASON : why));
    }
    return reinterpret_cast<module::Entry>(entry)();
}
}  // namespace

int run_desktop_role() { return load_and_run(); }

}  // namespace sv::app::desktop_module
