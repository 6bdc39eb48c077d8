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
const bool fixed_at_start = (sv_config::settings(), sv_app::paths(), true);

}  // namespace

int main(int argc, char** argv) {
    (void)fixed_at_start;
    const std::vector<std::string> args = sv_platform::arguments(argc, argv);
    const std::string first = args.size() > 1 ? args[1] : "";
    if (first == "--service") {
        sv_app::log::to_standard_error();
        try {
            // Never served with the files of a set-up killed half-way: put back
            // first, or not started (the service manager tries again later).
            const auto unfinished = sv_setup::detail::put_back_unfinished_if_free(sv_app::paths().base);
            if (unfinished.left) throw sv_app::ConfigError(sv_app::texts::unfinished_setup_left(unfinished.path, unfinished.why));
            return sv_app::component().local_main();
        } catch (const std::exception& e) {
            const std::string line = sv_app::error_kind(e) + ": " + e.what();
            sv_platform::write_stderr(line + "\n");
            // The task scheduler keeps no output: the system's record keeps it.
            sv_platform::report_service_failure(sv_app::texts::service_not_started(line));
            return 1;
        }
    }
    if (first == "--setup") {
        sv_app::log::to_standard_error();
        // A set-up the desktop app asked for, in the process the elevation prompt started.
        if (args.size() > 3 && args[2] == sv_app::ELEVATED_REQUEST) return sv_app::serve_elevated_request(args[3]);
        return sv_app::run_wizard_with_rights(args, {"--setup"},
                                              [] { return sv_setup::run_wizard(sv_app::paths().base); });
    }
    // The desktop role's log, for what goes wrong before its module has its own.
    if (const std::string file = sv_app::log::desktop_log_file(); !file.empty())
        sv_app::log::to_file(file);
    else
        sv_app::log::to_standard_error();
    return sv_app::desktop_module::run_desktop_role();
}
