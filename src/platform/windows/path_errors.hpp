// The reason a path could not be used, as Linux would give it where Windows
// says less: a folder on the way that is a file is ERROR_PATH_NOT_FOUND to
// Windows, "not a directory" to the user.
#pragma once

#include <string>
#include <system_error>

#include <windows.h>

#include "utf16.hpp"

namespace sv::platform::win {

inline std::error_code path_error(DWORD err, std::wstring path) {
    if (err != ERROR_PATH_NOT_FOUND && err != ERROR_FILE_NOT_FOUND && err != ERROR_DIRECTORY) return win32_error(err);
    const auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    for (;;) {
        while (!path.empty() && sep(path.back())) path.pop_back();
        std::size_t at = path.size();
        while (at > 0 && !sep(path[at - 1])) --at;
        if (at == 0) break;
        path.resize(at - 1);
        if (path.empty() || (path.size() == 2 && path[1] == L':') || path == L"\\\\?") break;
        const DWORD attrs = ::GetFileAttributesW(path.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) continue;  // missing too: look further up
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::make_error_code(std::errc::not_a_directory);
        break;
    }
    return win32_error(err);
}

}  // namespace sv::platform::win
