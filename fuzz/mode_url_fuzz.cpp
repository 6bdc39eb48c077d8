// mode, server_url and installed_role over arbitrary installation files (their
// contents in memory: no file per run).
// Input: one byte saying which files exist (bit 0 the server configuration,
// bit 1 the agent settings, bit 2 the role file), then their contents cut by
// 0xFF. A ConfigError is an accepted answer to a file the program cannot use;
// any other exception escapes and counts as a crash.
#include <cstdint>
#include <optional>
#include <string>

#include "errors.hpp"
#include "fuzz_support.hpp"
#include "object_text.hpp"
#include "state.hpp"
#include "sv_text.hpp"

using sv::core::json;

namespace {

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

std::string without_bom(std::string s) {
    if (s.rfind("\xEF\xBB\xBF", 0) == 0) s.erase(0, 3);
    return s;
}

// The agent settings as the mode reads them: the whole JSON value, or the
// members our reader takes from an object it refuses as a whole.
json agent_as_read(const std::string& bytes) {
    const std::string text = without_bom(bytes);
    json v = sv::text::is_valid_utf8(text) ? sv::core::parse_json_text(text) : json(json::value_t::discarded);
    return v.is_discarded() ? sv::core::readable_members(bytes) : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    const auto parts = sv::fuzz::split(data + 1, size - 1, 3);
    const bool have_cfg = flags & 1, have_acfg = flags & 2, have_role = flags & 4;
    sv::core::InstallationFiles files;
    files.config_exists = have_cfg;
    if (have_cfg) files.config = parts[0];
    if (have_acfg) files.agent = parts[1];

    const std::string r = sv::core::role_name(sv::core::role_of_content(have_role ? std::optional(parts[2]) : std::nullopt));
    SV_FUZZ_CHECK(r == "server" || r == "client" || r.empty());
    // The role reader drops a byte-order mark before it trims.
    if (!r.empty()) SV_FUZZ_CHECK(have_role && sv::text::lower(sv::text::trim(without_bom(parts[2]))) == r);

    const json agent = have_acfg ? agent_as_read(parts[1]) : json::object();
    std::string m;
    try {
        m = sv::core::role_name(sv::core::mode_of(files, "agent.json"));
    } catch (const sv::core::Error& e) {
        // Only an agent settings file that is JSON but not an object is refused,
        // and only when the configuration does not settle the mode first.
        SV_FUZZ_CHECK(e.kind() == "ConfigError");
        SV_FUZZ_CHECK(!have_cfg && !agent.is_object());
        return 0;
    }
    SV_FUZZ_CHECK(m == "server" || m == "client" || m.empty());
    SV_FUZZ_CHECK(have_cfg == (m == "server"));
    if (m == "client") SV_FUZZ_CHECK(agent.contains("client_only") && agent.contains("central_url"));

    std::string url;
    try {
        url = sv::core::server_url_of(files, "sv_config.json", "agent.json");
    } catch (const sv::core::Error& e) {
        SV_FUZZ_CHECK(e.kind() == "ConfigError");
        // Only a port it cannot read, or a configuration that is not an object.
        SV_FUZZ_CHECK(m == "server");
        const json c = sv::core::json_of_content(parts[0]);
        SV_FUZZ_CHECK(!c.is_object() || c.contains("port"));
        return 0;
    }
    if (m == "server") {
        const std::string prefix = "http://127.0.0.1:";
        SV_FUZZ_CHECK(url.rfind(prefix, 0) == 0);
        SV_FUZZ_CHECK(all_digits(url.substr(prefix.size())));
        if (!sv::core::json_of_content(parts[0]).contains("port")) SV_FUZZ_CHECK(url == prefix + "8100");
    } else if (m == "client") {
        SV_FUZZ_CHECK(url.empty() || url.back() != '/');
    } else {
        SV_FUZZ_CHECK(url.empty());
    }
    return 0;
}
