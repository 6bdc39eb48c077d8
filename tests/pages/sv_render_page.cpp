// Prints a built-in page exactly as the window would receive it, so the page tests
// run the real fill-in code:
//   sv_render_page setup <brand> <role>
//   sv_render_page wait <brand> <url> <mode>
// and the page-side bridge script the window injects into every page:
//   sv_render_page bridge
#include <iostream>
#include <string>

#include "bridge.hpp"
#include "pages.hpp"
#include "window.hpp"

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    if (kind == "setup" && argc == 4) {
        std::cout << sv::core::setup_page(argv[2], sv::core::role_named(argv[3]));
    } else if (kind == "wait" && argc == 5) {
        std::cout << sv::core::wait_page(argv[2], argv[3], sv::core::role_named(argv[4]));
    } else if (kind == "bridge" && argc == 2) {
        std::cout << sv::core::page_script(sv::core::Api::method_names());
    } else {
        std::cerr << "usage: sv_render_page setup <brand> <role> | wait <brand> <url> <mode> | bridge\n";
        return 2;
    }
    return std::cout.flush() ? 0 : 1;
}
