// Installation state: what the files in the installation folder say the PC is.
// Every function reads the files afresh; nothing is cached.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.hpp"

namespace sv::core {

using json = nlohmann::ordered_json;

// JSON text as a value; discarded when it is not JSON or nests deeper than any
// settings file would (such a value could not be copied or written out safely).
json parse_json_text(const std::string& text);

// The file's top-level JSON value; an empty object when the file is missing,
// unreadable, not UTF-8 or not JSON. A leading UTF-8 byte-order mark is accepted.
json read_json(const std::string& path);
// What read_json gives for a file holding `bytes`.
json json_of_content(std::string bytes);

// The files' JSON form: two-space indent, CR LF, raw non-ASCII, "{}", no final
// line break, members in the object's order.
std::string to_json_text(const json& value);

// Replaces `path` whole with `value` in the JSON form, as a file of `kind`.
// Throws WriteError.
void write_json(const std::string& path, const json& value,
                sv::platform::FileKind kind = sv::platform::FileKind::ordinary);

// What a PC is: the server PC, a client PC, or not set up yet.
enum class Role { none, server, client };

// "server", "client" or "" (the words of the role file and of the pages).
std::string role_name(Role role);
// The role a word names exactly; none for any other word.
Role role_named(const std::string& name);

// The role file's word: server or client; none for anything else or no file.
Role installed_role(const std::string& role_file);
Role installed_role();
// The same for the role file's content (nullopt: missing or unreadable).
Role role_of_content(std::optional<std::string> bytes);

// The installation mode from the server configuration and agent settings.
Role mode(const std::string& cfg, const std::string& acfg);
Role mode();

// The installation files as read, for what follows from their content alone:
// nullopt for a file that is missing or could not be read.
struct InstallationFiles {
    bool config_exists = false;  // sv_config.json's name alone makes the PC the server PC
    std::optional<std::string> config, agent;
};
// mode and server_url of those files; `cfg` and `acfg` name them in errors.
Role mode_of(const InstallationFiles& files, const std::string& acfg);
std::string server_url_of(const InstallationFiles& files, const std::string& cfg, const std::string& acfg);

// The local server's address without a trailing "/"; throws ConfigError on a
// port it cannot use or a file whose top level is not an object.
std::string server_url(const std::string& cfg, const std::string& acfg);
std::string server_url();

// Whole-number reading of a configuration's `port` value; throws ConfigError.
long long port_value(const json& v);

// True when a value is present and not false, null, zero, "", [] or {}.
bool is_set(const json& v);

// The installation mode and server address read the agent settings as read_json
// does, but a file our reader refuses as a whole still gives the members whose
// own values it takes (a set-up edits such a file in place).

// Rewrites the agent settings: sets `members` in order (existing keep their
// place), then removes `remove`, editing the file's top-level object in its own
// text so that every other byte stays as it was. A missing file, one of blanks
// only, or one that is not a regular file (a pipe) gets a new one in the JSON
// form. Throws ConfigError when the file holds no top-level object, cannot be
// read or is far too large, and WriteError when it cannot be written; the file
// is then unchanged.
void rewrite_agent_settings(const std::string& acfg,
                            const std::vector<std::pair<std::string, json>>& members,
                            const std::vector<std::string>& remove = {});

// Throws the ConfigError that rewrite_agent_settings would throw for the file as
// it is now, writing nothing.
void check_rewritable(const std::string& acfg);

// The agent settings' content a rewrite writes over `old` (nullopt: none to
// keep). Throws ConfigError, naming `acfg`, when `old` holds no top-level object.
std::string rewritten_agent_settings(const std::optional<std::string>& old,
                                     const std::vector<std::pair<std::string, json>>& members,
                                     const std::vector<std::string>& remove, const std::string& acfg);

}  // namespace sv::core
