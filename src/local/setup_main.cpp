// selvarin_setup: the console set-up wizard as an executable of its own, for
// installing by hand and for scripted installs.
#include "paths.hpp"
#include "setup.hpp"
#include "sv_config.hpp"

int main() {
    // As in the main program: settings and folders are fixed before anything runs,
    // so the environment the set-up exports later does not change them. BASE is
    // SV_BASE when set and not empty, else the executable's real folder.
    sv_config::settings();
    return sv_setup::run_wizard(sv_app::paths().base);
}
