// Process entry: one executable, three roles chosen by the first argument.
#include <cstdio>
#include <exception>
#include <string>

#include "app.hpp"
#include "component.hpp"
#include "errors.hpp"
#include "paths.hpp"
#include "setup.hpp"
#include "sv_config.hpp"

namespace {
// Settings and paths are fixed before main runs and never re-read.
const bool fixed_at_start = (sv_config::settings(), sv_app::paths(), true);
}  // namespace

int main(int argc, char** argv) {
    (void)fixed_at_start;
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--service") {
        try {
            return sv_app::component().local_main();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", sv_app::error_kind(e).c_str(), e.what());
            return 1;
        }
    }
    if (first == "--setup") return sv_setup::run_wizard(sv_app::paths().base);
    try {
        return sv_app::gui();
    } catch (const std::exception& e) {
        return sv_app::report_startup_failure(e);
    } catch (...) {
        return sv_app::report_startup_failure(sv_app::Error("UnknownError", "알 수 없는 오류"));
    }
}
