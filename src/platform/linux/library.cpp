#include "library.hpp"

#include <dlfcn.h>

namespace sv::platform {
namespace {

// "" when the loader says nothing; the core words that case.
std::string loader_text() {
    const char* e = dlerror();
    return e ? e : "";
}

}  // namespace

std::string library_file_name(const std::string& stem) { return stem + ".so"; }

void* library_open(const std::string& path, std::string& error) {
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) error = loader_text();
    return h;
}

void* library_symbol(void* handle, const char* name, std::string& error) {
    dlerror();
    void* p = dlsym(handle, name);
    if (!p) error = loader_text();
    return p;
}

void library_close(void* handle) {
    if (handle) dlclose(handle);
}

}  // namespace sv::platform
