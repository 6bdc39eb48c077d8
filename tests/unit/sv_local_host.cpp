// Test host: loads the component at argv[1] through the program's own loader
// and runs its server, as the "--service" role does.
#include <cstdio>
#include <exception>

#include "component.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sv_local_host <sv_local.so>\n");
        return 2;
    }
    try {
        return sv_app::load_component(argv[1])->local_main();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
