// The entry of the desktop module (selvarin_desktop.so): the desktop role, with
// the start-up error report, for the executable that loads it (main.cpp).
#include <exception>

#include "start.hpp"
#include "desktop_module.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "sv_config.hpp"
#include "texts.hpp"

int sv_desktop_main(void) {
    try {
        // The module's own copy of the settings and folders, fixed before
        // anything runs, as the executable fixed its own a moment ago from the
        // same environment.
        sv::config::settings();
        sv::core::paths();
        // The failures the app handles or swallows, for a look into its trouble later.
        if (const std::string file = sv::core::log::desktop_log_file(); !file.empty())
            sv::core::log::to_file(file);
        else
            sv::core::log::to_standard_error();
        return sv::core::gui();
    } catch (const std::exception& e) {
        return sv::core::report_startup_failure(e);
    } catch (...) {
        return sv::core::report_startup_failure(sv::core::Error("UnknownError", sv::core::texts::UNKNOWN_ERROR));
    }
}
