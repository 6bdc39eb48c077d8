// selvarin_setup: the console set-up wizard as an executable of its own, for
// installing by hand and for scripted installs.
#include "console.hpp"
#include "elevation.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "setup.hpp"
#include "sv_config.hpp"

int main(int argc, char** argv) {
    // As in the main program: settings and folders are fixed before anything runs,
    // so the environment the set-up exports later does not change them. BASE is
    // SV_BASE when set and not empty, else the executable's real folder.
    sv::config::settings();
    sv::core::log::to_standard_error();
    const std::string base = sv::core::paths().base;
    return sv::core::run_wizard_with_rights(sv::platform::arguments(argc, argv), {},
                                          [&] { return sv::core::setup::run_wizard(base); });
}
