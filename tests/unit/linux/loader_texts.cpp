// The dynamic loader's (glibc's dlerror) texts.
#include "../loader_texts.hpp"

namespace sv::test {

std::string loader_says(LoaderCase what) {
    switch (what) {
        case LoaderCase::missing: return "No such file";
        case LoaderCase::not_a_library: return "invalid ELF header";
        case LoaderCase::no_symbol: return "undefined symbol";
    }
    return "";
}

}  // namespace sv::test
