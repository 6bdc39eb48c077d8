// read_json's reading of a file's bytes (in memory: no file per run): it never
// fails, gives an empty object for anything that is not UTF-8 JSON, and what it
// gives survives a round trip through the files' JSON form unchanged (members
// kept from another program's file are written back with the same values).
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "state.hpp"
#include "sv_text.hpp"

using sv::core::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const json v = sv::core::json_of_content(bytes);
    SV_FUZZ_CHECK(!v.is_discarded());

    std::string text = bytes;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (!sv::text::is_valid_utf8(text)) SV_FUZZ_CHECK(v == json::object());

    const std::string form = sv::core::to_json_text(v);
    SV_FUZZ_CHECK(sv::text::is_valid_utf8(form));
    SV_FUZZ_CHECK(form.rfind("\xEF\xBB\xBF", 0) != 0);
    SV_FUZZ_CHECK(form.empty() || (form.back() != '\n' && form.back() != '\r'));
    for (size_t i = 0; i < form.size(); ++i) {
        if (form[i] == '\n') SV_FUZZ_CHECK(i > 0 && form[i - 1] == '\r');
        if (form[i] == '\r') SV_FUZZ_CHECK(i + 1 < form.size() && form[i + 1] == '\n');
    }
    if (v.is_object() && v.empty()) SV_FUZZ_CHECK(form == "{}");

    // Written and read again: the same value, members in the same order.
    SV_FUZZ_CHECK(sv::core::json_of_content(form) == v);
    return 0;
}
