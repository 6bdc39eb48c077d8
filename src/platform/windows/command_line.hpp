// One argument of a Windows command line, as CommandLineToArgvW and the C
// runtime read it back: quoted when it holds white space or a quote or is empty
// (or always, when asked), with backslashes doubled only where they come
// before a quote.
#pragma once

#include <cstddef>
#include <string>

namespace sv::platform::win {

inline std::wstring quote_argument(const std::wstring& arg, bool always = false) {
    if (!always && !arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace sv::platform::win
