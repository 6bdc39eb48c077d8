// UTF-8 text helpers (over ICU on Linux, over generated Unicode tables on
// Windows: the same results). Everything the user types or a file holds goes
// through these, so that white space, case and digits follow Unicode, not ASCII.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv::text {

// Removes every Unicode white-space character at both ends (U+3000 included).
std::string trim(std::string_view s);

// Full Unicode case mapping ("straße" -> "STRASSE"), locale-independent.
std::string upper(std::string_view s);
std::string lower(std::string_view s);

// Number of characters (code points), not bytes.
std::size_t length(std::string_view s);

// Whole decimal number: surrounding white space, at most one leading '+' or '-',
// then one or more Unicode decimal digits (any script, e.g. full-width).
// nullopt when the text is not such a number or does not fit in 64 bits.
std::optional<std::int64_t> parse_int(std::string_view s);

// Replaces bytes that are not valid UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Escapes & < > " ' as character references.
std::string html_escape(std::string_view s);

// Removes every trailing '/'.
std::string rstrip_slashes(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);

// True for an http:// or https:// address, the scheme in any case: the only
// addresses handed to the user's browser.
bool is_web_address(std::string_view url);

}  // namespace sv::text
