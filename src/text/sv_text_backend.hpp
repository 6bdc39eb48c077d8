// What the text helpers take from Unicode's data: ICU on Linux
// (sv_text_icu.cpp), tables generated from the same Unicode version on Windows
// (sv_text_tables.cpp). Everything else is shared (sv_text.cpp).
#pragma once

#include <string>
#include <string_view>

namespace sv::text::backend {

// The White_Space property.
bool is_white_space(char32_t c);

// The value of a decimal digit (general category Nd), -1 for any other character.
int digit_value(char32_t c);

// Full case mapping of the root locale: SpecialCasing's unconditional mappings
// and, for lower, Final_Sigma. Bad bytes become U+FFFD, split as utf8::next does.
std::string upper(std::string_view s);
std::string lower(std::string_view s);

// The Unicode version of the data, e.g. "15.0.0".
std::string unicode_version();

}  // namespace sv::text::backend
