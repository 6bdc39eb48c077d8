// Process entry: one executable, three roles chosen by the first argument. The
// console set-up and the service run here; the desktop app is reached through
// run_desktop_role (desktop_module.hpp): a module beside the executable where
// the desktop stack is heavy (Linux), linked in where it is the system's own.
#include <exception>
#include <string>
#include <vector>

#include "component.hpp"
#include "console.hpp"
#include "desktop_module.hpp"
#include "elevation.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "setup.hpp"
#include "sv_config.hpp"
#include "task.hpp"
#include "texts.hpp"

namespace {
// Settings and paths are fixed before main runs and never re-read.
const bool fixed_at_start = (sv::config::settings(), sv::core::paths(), true);

}  // namespace

int main(int argc, char** argv) {
    (void)fixed_at_start;
    const std::vector<std::string> args = sv::platform::arguments(argc, argv);
    const std::string first = args.size() > 1 ? args[1] : "";
    if (first == "--service") {
        sv::core::log::to_standard_error();
        try {
            // Never served with the files of a set-up killed half-way: put back
            // first, or not started (the service manager tries again later).
            const auto unfinished = sv::core::setup::detail::put_back_unfinished_if_free(sv::core::paths().base);
            if (unfinished.left) throw sv::core::ConfigError(sv::core::texts::unfinished_setup_left(unfinished.path, unfinished.why));
            return sv::core::component().local_main();
        } catch (const std::exception& e) {
            const std::string line = sv::core::error_kind(e) + ": " + e.what();
            sv::platform::write_stderr(line + "\n");
            // The task scheduler keeps no output: the system's record keeps it.
            sv::platform::report_service_failure(sv::core::texts::service_not_started(line));
            return 1;
        }
    }
    if (first == "--setup") {
        sv::core::log::to_standard_error();
        // A set-up the desktop app asked for, in the process the elevation prompt started.
        if (args.size() > 3 && args[2] == sv::core::ELEVATED_REQUEST) return sv::core::serve_elevated_request(args[3]);
        return sv::core::run_wizard_with_rights(args, {"--setup"},
                                              [] { return sv::core::setup::run_wizard(sv::core::paths().base); });
    }
    // The desktop role's log, for what goes wrong before its module has its own.
    if (const std::string file = sv::core::log::desktop_log_file(); !file.empty())
        sv::core::log::to_file(file);
    else
        sv::core::log::to_standard_error();
    return sv::app::desktop_module::run_desktop_role();
}
