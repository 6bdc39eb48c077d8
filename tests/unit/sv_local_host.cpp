// Test host: loads the component at argv[1] through the program's own loader
// and runs its server, as the "--service" role does. A folder in argv[2] is
// handed to the component as its installation folder first.
#include <cstddef>
#include <cstdio>
#include <exception>

#include "component.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: sv_local_host <sv_local.so> [installation folder]\n");
        return 2;
    }
    try {
        // The same library instance as the loader's below: one path, one handle.
        sv::core::Library lib(argv[1]);
        if (argc == 3) {
            const auto set_base = lib.symbol<int (*)(const char*, char*, std::size_t)>("sv_local_set_base");
            char err[1024] = {};
            if (set_base(argv[2], err, sizeof err) != 0) {
                std::fprintf(stderr, "%s\n", err);
                return 1;
            }
        }
        return sv::core::load_component(argv[1])->local_main();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
