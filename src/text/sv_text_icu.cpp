// The text helpers' Unicode data from ICU (Linux).
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "sv_text_backend.hpp"

namespace sv::text::backend {
namespace {

icu::UnicodeString to_icu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

int digit_value(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    return u_charType(cp) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(cp) : -1;
}

std::string upper(std::string_view s) {
    icu::UnicodeString u = to_icu(s);
    u.toUpper(icu::Locale::getRoot());
    return from_icu(u);
}

std::string lower(std::string_view s) {
    icu::UnicodeString u = to_icu(s);
    u.toLower(icu::Locale::getRoot());
    return from_icu(u);
}

std::string unicode_version() {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(v, text);
    std::string out = text;
    // ICU leaves out a zero update ("15.0"); the data files name all three parts.
    if (out.find('.') == out.rfind('.')) out += ".0";
    return out;
}

}  // namespace sv::text::backend
