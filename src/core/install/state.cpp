#include "state.hpp"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "errors.hpp"
#include "files.hpp"
#include "names.hpp"
#include "object_text.hpp"
#include "paths.hpp"
#include "sv_text.hpp"
#include "texts.hpp"

namespace sv::core {
namespace {

// A file's content; nullopt when it is missing, unreadable, not a regular file
// (a pipe or a device is never waited on) or larger than names::MAX_FILE_BYTES.
std::optional<std::string> read_bytes(const std::string& path, std::error_code& ec) {
    return sv::platform::read_file_bounded(path, names::MAX_FILE_BYTES, ec);
}
std::optional<std::string> read_bytes(const std::string& path) {
    std::error_code ignored;
    return read_bytes(path, ignored);
}

// Content with nothing in it but blanks (and a byte-order mark): no settings yet.
bool only_blanks(const std::string& text) {
    const std::size_t from = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    return text.find_first_not_of(" \t\r\n", from) == std::string::npos;
}

// The agent settings as a rewrite finds them: nullopt when there are none to
// keep (no file, a pipe or other non-file, nothing but blanks). Throws
// ConfigError for a file that cannot be read whole or holds no top-level object:
// the edit would lose what it does not see.
std::optional<std::string> agent_settings_text(const std::string& acfg) {
    if (!file_exists(acfg)) return std::nullopt;
    std::error_code ec;
    auto bytes = sv::platform::read_file_bounded(acfg, names::MAX_AGENT_SETTINGS_BYTES, ec);
    if (!bytes) {
        // Not a regular file (a pipe, say) holds nothing to keep: the new file takes its place.
        if (ec == sv::platform::FileError::not_regular || ec == std::errc::no_such_file_or_directory)
            return std::nullopt;
        if (ec == std::errc::file_too_large)
            throw ConfigError(texts::too_large_to_edit(acfg, names::MAX_AGENT_SETTINGS_BYTES >> 20));
        throw ConfigError(texts::unreadable_to_edit(acfg, ec));
    }
    if (only_blanks(*bytes)) return std::nullopt;
    if (!find_top_level_object(*bytes)) throw ConfigError(texts::not_an_object(acfg));
    return bytes;
}

void drop_bom(std::string& text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
}

// Parses file content; a leading UTF-8 byte-order mark is accepted (editors on
// Windows like to add one). Discarded when the content is not UTF-8 JSON.
json parse_content(std::string text) {
    drop_bom(text);
    if (!sv::text::is_valid_utf8(text)) return json(json::value_t::discarded);
    return parse_json_text(text);
}

json require_object(const json& v, const std::string& path) {
    if (!v.is_object()) throw ConfigError(texts::bad_content(path));
    return v;
}

}  // namespace

json parse_json_text(const std::string& text) {
    bool too_deep = false;
    json v = json::parse(
        text,
        [&](int depth, json::parse_event_t, json&) {
            if (depth <= names::MAX_JSON_DEPTH) return true;
            too_deep = true;
            return false;
        },
        /*allow_exceptions=*/false);
    return too_deep ? json(json::value_t::discarded) : v;
}

json json_of_content(std::string bytes) {
    json v = parse_content(std::move(bytes));
    if (v.is_discarded()) return json::object();
    return v;
}

json read_json(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return json::object();
    return json_of_content(std::move(*bytes));
}

std::string to_json_text(const json& value) {
    const std::string lf = value.dump(2, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(lf.size() + lf.size() / 16);
    // Strings never hold a raw line feed (they are escaped), so every one here is structure.
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void write_json(const std::string& path, const json& value, sv::platform::FileKind kind) {
    try {
        sv::platform::write_file_atomic(path, to_json_text(value), kind);
    } catch (const std::system_error& e) {
        throw WriteError(texts::file_not_written(path, e.code()));
    }
}

std::string role_name(Role role) {
    switch (role) {
        case Role::server: return "server";
        case Role::client: return "client";
        case Role::none: break;
    }
    return "";
}

Role role_named(const std::string& name) {
    if (name == "server") return Role::server;
    if (name == "client") return Role::client;
    return Role::none;
}

Role role_of_content(std::optional<std::string> bytes) {
    if (!bytes) return Role::none;
    drop_bom(*bytes);
    const std::string role = sv::text::lower(sv::text::trim(*bytes));
    return role_named(role);
}

Role installed_role(const std::string& role_file) { return role_of_content(read_bytes(role_file)); }

Role installed_role() { return installed_role(paths().role_file); }

bool is_set(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded: return false;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return v.get<double>() != 0.0;
        case json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !v.empty();
        case json::value_t::binary: return !v.get_binary().empty();
    }
    return false;
}

namespace {

// read_json for the agent settings, which may hold what our reader refuses.
json agent_settings_of(const std::optional<std::string>& bytes) {
    if (!bytes) return json::object();
    json v = parse_content(*bytes);
    if (!v.is_discarded()) return v;
    // What our reader refuses as a whole may still be the agent's object, with
    // our members in it as a set-up wrote them.
    return readable_members(*bytes);
}

std::optional<std::string> read_agent_bytes(const std::string& acfg) {
    std::error_code ignored;
    return sv::platform::read_file_bounded(acfg, names::MAX_AGENT_SETTINGS_BYTES, ignored);
}

// The installation files as mode and server_url need them.
InstallationFiles read_installation(const std::string& cfg, const std::string& acfg, bool config_content) {
    InstallationFiles f;
    f.config_exists = file_exists(cfg);
    if (f.config_exists) {
        if (config_content) f.config = read_bytes(cfg);
    } else {
        f.agent = read_agent_bytes(acfg);
    }
    return f;
}

}  // namespace

Role mode_of(const InstallationFiles& f, const std::string& acfg) {
    if (f.config_exists) return Role::server;
    const json a = require_object(agent_settings_of(f.agent), acfg);
    auto get = [&](const char* k) { return a.contains(k) ? a.at(k) : json(); };
    if (is_set(get("client_only")) && is_set(get("central_url"))) return Role::client;
    return Role::none;
}

Role mode(const std::string& cfg, const std::string& acfg) {
    return mode_of(read_installation(cfg, acfg, false), acfg);
}

Role mode() { return mode(paths().server_config, paths().agent_settings); }

long long port_value(const json& v) {
    auto bad = [&]() -> ConfigError {
        return ConfigError(texts::bad_port_value(v.dump(-1, ' ', false, json::error_handler_t::replace)));
    };
    switch (v.type()) {
        case json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case json::value_t::number_integer: return v.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) throw bad();
            return static_cast<long long>(u);
        }
        case json::value_t::number_float: {
            const double d = std::trunc(v.get<double>());
            // Outside this range the conversion would be undefined; no port is that large.
            if (!(d > -9.2e18 && d < 9.2e18)) throw bad();
            return static_cast<long long>(d);
        }
        case json::value_t::string: {
            auto n = sv::text::parse_int(v.get_ref<const std::string&>());
            if (!n) throw bad();
            return *n;
        }
        default: throw bad();
    }
}

std::string server_url_of(const InstallationFiles& f, const std::string& cfg, const std::string& acfg) {
    const Role m = mode_of(f, acfg);
    if (m == Role::server) {
        const json c = require_object(f.config ? json_of_content(*f.config) : json::object(), cfg);
        const long long port = c.contains("port") ? port_value(c.at("port")) : names::DEFAULT_PORT;
        return "http://127.0.0.1:" + std::to_string(port);
    }
    if (m == Role::client) {
        const json a = agent_settings_of(f.agent);
        const json& u = a.at("central_url");
        const std::string text = u.is_string() ? u.get<std::string>()
                                 : u.is_null() ? std::string()
                                               : u.dump(-1, ' ', false, json::error_handler_t::replace);
        return sv::text::rstrip_slashes(text);
    }
    return "";
}

std::string server_url(const std::string& cfg, const std::string& acfg) {
    return server_url_of(read_installation(cfg, acfg, true), cfg, acfg);
}

std::string server_url() { return server_url(paths().server_config, paths().agent_settings); }

void check_rewritable(const std::string& acfg) { (void)agent_settings_text(acfg); }

std::string rewritten_agent_settings(const std::optional<std::string>& old,
                                     const std::vector<std::pair<std::string, json>>& members,
                                     const std::vector<std::string>& remove, const std::string& acfg) {
    if (old && !only_blanks(*old)) {
        // Only our members change; the agent's, and every byte around them, stay
        // as the agent wrote them, whether or not our reader takes them.
        auto edited = edit_top_level_object(*old, members, remove);
        if (!edited) throw ConfigError(texts::not_an_object(acfg));
        return std::move(*edited);
    }
    json obj = json::object();
    for (const auto& [k, v] : members) obj[k] = v;
    for (const auto& k : remove) obj.erase(k);
    return to_json_text(obj);
}

void rewrite_agent_settings(const std::string& acfg,
                            const std::vector<std::pair<std::string, json>>& members,
                            const std::vector<std::string>& remove) {
    const std::string text = rewritten_agent_settings(agent_settings_text(acfg), members, remove, acfg);
    // The transfer key, and the database login the agent keeps here: changed
    // by the installation's operators only; read by every user's desktop app.
    try {
        sv::platform::write_file_atomic(acfg, text, sv::platform::FileKind::shared_settings);
    } catch (const std::system_error& e) {
        throw WriteError(texts::file_not_written(acfg, e.code()));
    }
}

}  // namespace sv::core
