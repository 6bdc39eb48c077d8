// The agent settings rewrite over arbitrary existing content (in memory: no
// file per run). Input: one byte (bit 0: the file exists; bit 1: the writer
// also removes `client_only`; bit 2: the server set-up's members instead of the
// client's), then the old content, the clinic code and the address, cut by 0xFF.
// What must hold:
// - no old content, or nothing but blanks: the writer's members alone, in the
//   files' JSON form;
// - content with no top-level object: ConfigError, and only then;
// - every other byte of the old content stays: taking the writer's members out
//   of the old and of the new content leaves the same text;
// - the writer's members have their new values (also as our reader takes them
//   from content it refuses as a whole), removed ones are gone;
// - old content that is JSON: the new is JSON, every other member keeps its
//   value and place, the writer's members are where they were or appended in
//   the writer's order; written in the files' own form, the new content is that
//   form of the result;
// - a second rewrite with the same members changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "fuzz_support.hpp"
#include "object_text.hpp"
#include "state.hpp"
#include "sv_text.hpp"

using sv::core::json;

namespace {

using Members = std::vector<std::pair<std::string, json>>;

// The expected object, built member by member without the rewrite's own code.
json expected(const json& old, const Members& set, const std::vector<std::string>& remove) {
    Members out;
    for (const auto& [k, v] : old.items()) out.emplace_back(k, v);
    for (const auto& [k, v] : set) {
        bool found = false;
        for (auto& m : out)
            if (m.first == k) {
                m.second = v;
                found = true;
            }
        if (!found) out.emplace_back(k, v);
    }
    json obj = json::object();
    for (const auto& [k, v] : out) {
        bool removed = false;
        for (const auto& r : remove) removed = removed || r == k;
        if (!removed) obj[k] = v;
    }
    return obj;
}

bool blanks_only(const std::string& s) {
    const size_t from = s.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    return s.find_first_not_of(" \t\r\n", from) == std::string::npos;
}

// The whole content as JSON, or discarded.
json parsed(const std::string& bytes) {
    std::string t = bytes;
    if (t.rfind("\xEF\xBB\xBF", 0) == 0) t.erase(0, 3);
    return sv::text::is_valid_utf8(t) ? sv::core::parse_json_text(t) : json(json::value_t::discarded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    const auto parts = sv::fuzz::split(data + 1, size - 1, 3);
    const std::optional<std::string> old = (flags & 1) ? std::optional(parts[0]) : std::nullopt;

    // The set-ups store text they made themselves, always UTF-8.
    const std::string code = sv::text::valid_utf8(parts[1]);
    const std::string url = sv::text::valid_utf8(parts[2]);
    Members set;
    if (flags & 4)
        set = {{"clinic_code", code}, {"clinic_name", code + " 치과"}, {"central_url", url},
               {"central_key", "k-" + code}, {"send_full_report", true}};
    else
        set = {{"clinic_code", code}, {"central_url", url}, {"client_only", true}};
    std::vector<std::string> remove;
    if (flags & 2) remove.push_back("client_only");
    std::vector<std::string> owned = remove;
    for (const auto& [k, v] : set) owned.push_back(k);

    const bool none = !old || blanks_only(*old);
    const auto object = old ? sv::core::find_top_level_object(*old) : std::nullopt;
    std::string now;
    try {
        now = sv::core::rewritten_agent_settings(old, set, remove, "agent.json");
    } catch (const sv::core::Error& e) {
        SV_FUZZ_CHECK(e.kind() == "ConfigError");
        SV_FUZZ_CHECK(!none && !object);
        return 0;
    }
    SV_FUZZ_CHECK(none || object);
    if (none) {
        SV_FUZZ_CHECK(now == sv::core::to_json_text(expected(json::object(), set, remove)));
        return 0;
    }

    // Nothing but the writer's members changed.
    if (!object->members.empty()) {
        const auto before = sv::core::edit_top_level_object(*old, {}, owned);
        const auto after = sv::core::edit_top_level_object(now, {}, owned);
        SV_FUZZ_CHECK(before && after && *before == *after);
    }
    const json was = parsed(*old);
    if (was.is_object()) {
        const json want = expected(was, set, remove);
        SV_FUZZ_CHECK(parsed(now) == want);
        const auto in_form = sv::core::edit_top_level_object(sv::core::to_json_text(was), set, remove);
        SV_FUZZ_CHECK(in_form && *in_form == sv::core::to_json_text(want));
    } else {
        // Content our reader refuses as a whole: our members as it takes them from it.
        const json readable = sv::core::readable_members(now);
        for (const auto& [k, v] : set) {
            bool removed = false;
            for (const auto& r : remove) removed = removed || r == k;
            SV_FUZZ_CHECK(removed ? !readable.contains(k) : readable.contains(k) && readable.at(k) == v);
        }
        for (const auto& r : remove) SV_FUZZ_CHECK(!readable.contains(r));
    }
    SV_FUZZ_CHECK(sv::core::rewritten_agent_settings(now, set, remove, "agent.json") == now);
    return 0;
}
