// The agent settings rewrite over arbitrary existing content.
// Input: one byte (bit 0: the file exists; bit 1: the writer also removes
// `client_only`; bit 2: the server set-up's members instead of the client's),
// then the old content, the clinic code and the address, cut by 0xFF.
// What must hold:
// - old content that is a JSON object: every other member keeps its value and
//   its place, the writer's members have their new values (existing ones in
//   place, new ones appended in the writer's order), removed ones are gone;
// - content that is not JSON at all: the result holds only the writer's members;
// - JSON whose top level is not an object: ConfigError, file byte-identical;
// - no temporary file is left behind either way.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "fuzz_support.hpp"
#include "state.hpp"
#include "sv_text.hpp"

using sv_app::json;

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

size_t files_in(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    const auto parts = sv_fuzz::split(data + 1, size - 1, 3);
    const std::string file = sv_fuzz::path("agent.json");
    const bool exists = flags & 1;
    if (exists)
        sv_fuzz::put(file, parts[0]);
    else
        sv_fuzz::remove(file);

    // The set-ups store text they made themselves, always UTF-8.
    const std::string code = sv_text::valid_utf8(parts[1]);
    const std::string url = sv_text::valid_utf8(parts[2]);
    Members set;
    if (flags & 4)
        set = {{"clinic_code", code}, {"clinic_name", code + " 치과"}, {"central_url", url},
               {"central_key", "k-" + code}, {"send_full_report", true}};
    else
        set = {{"clinic_code", code}, {"central_url", url}, {"client_only", true}};
    std::vector<std::string> remove;
    if (flags & 2) remove.push_back("client_only");

    const json old = sv_app::read_json(file);
    try {
        sv_app::rewrite_agent_settings(file, set, remove);
    } catch (const sv_app::Error& e) {
        SV_FUZZ_CHECK(e.kind() == "ConfigError");
        SV_FUZZ_CHECK(exists && !old.is_object());
        SV_FUZZ_CHECK(sv_fuzz::get(file) == parts[0]);
        SV_FUZZ_CHECK(files_in(sv_fuzz::scratch()) == 1);
        return 0;
    }
    SV_FUZZ_CHECK(old.is_object());
    // Old content that could not be read is kept aside whole before the rewrite.
    for (const auto& e : std::filesystem::directory_iterator(sv_fuzz::scratch())) {
        if (e.path().filename().string().rfind("agent.json.broken-", 0) != 0) continue;
        SV_FUZZ_CHECK(exists && !parts[0].empty());
        SV_FUZZ_CHECK(sv_fuzz::get(e.path().string()) == parts[0]);
        std::filesystem::remove(e.path());
    }

    const json want = expected(old, set, remove);
    SV_FUZZ_CHECK(sv_fuzz::get(file) == sv_app::to_json_text(want));
    SV_FUZZ_CHECK(sv_app::read_json(file) == want);
    SV_FUZZ_CHECK(files_in(sv_fuzz::scratch()) == 1);
    return 0;
}
