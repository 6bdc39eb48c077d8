// What this system's loader says when the component cannot be had: a part of
// the text it gives, which the loader's errors must carry. Each system's own
// test file (linux/, windows/) says it.
#pragma once

#include <string>

namespace sv::test {

enum class LoaderCase {
    missing,        // no file at the path
    not_a_library,  // a file that is no library of this system
    no_symbol,      // a library without the symbol asked for
};

std::string loader_says(LoaderCase what);

}  // namespace sv::test
