// The loader's texts on Windows: the system's own words for the codes
// LoadLibraryExW and GetProcAddress end with, in the user's language.
#include "../loader_texts.hpp"

#include "utf16.hpp"

namespace sv::test {

std::string loader_says(LoaderCase what) {
    switch (what) {
        case LoaderCase::missing: return sv::platform::win::win32_error(ERROR_MOD_NOT_FOUND).message();
        case LoaderCase::not_a_library: return sv::platform::win::win32_error(ERROR_BAD_EXE_FORMAT).message();
        case LoaderCase::no_symbol: return sv::platform::win::win32_error(ERROR_PROC_NOT_FOUND).message();
    }
    return "";
}

}  // namespace sv::test
