// Making this PC the server PC or a client PC.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform.hpp"

namespace sv_app {
class Component;
}

namespace sv_setup {

using json = nlohmann::ordered_json;

// Result objects: { ok, msg, url } / { ok, msg, url, shortcut }.
json setup_server(const std::string& code, const std::string& name, const std::string& uid,
                  const std::string& pw, long long port, bool lan, const std::string& central,
                  const std::string& base);

json setup_client(const std::string& server, const std::string& code, const std::string& base,
                  bool shortcut = true);

// The PC's LAN address, or "127.0.0.1".
std::string lan_ip();

// Writes the desktop shortcut `name` to `url` in this desktop's own form and
// folder; returns its path. Throws WriteError.
std::string shortcut(const std::string& name, const std::string& url);

// The console wizard with its top-level error handling: an error it does not
// handle becomes one line on standard error and status 1.
int run_wizard(const std::string& base);

// The console wizard. `base` is the installation folder. The local store is the
// process's component (sv_app::component(), found in the process's BASE).
int main(const std::string& base);
int client_main(const std::string& base);
std::string ask(const std::string& label, const std::string& def = "", bool secret = false);

// Steps the set-up page and the wizard share, and the seams their tests use.
namespace detail {

// Gives the local store on first use; called only once the key file and the
// environment it reads are in place (the store reads no installation file).
using StoreSource = std::function<sv_app::Component&()>;

// How long a set-up waits for another one to let go of the installation folder.
inline constexpr double LOCK_WAIT_SECS = 3.0;

// The installation lock for a set-up in `base`; an empty handle when another
// set-up still holds it after LOCK_WAIT_SECS. Throws WriteError when the folder
// cannot be locked at all.
sv_platform::InstallationLock lock_for_setup(const std::string& base);

// Runs `writes`, which replace the installation files `files`, all or nothing:
// each is kept as it is first; if `writes` fails, each is put back exactly as it
// was (or removed when it was not there) and the failure goes on to the caller.
// Throws WriteError, writing nothing, when a file cannot be kept.
void replace_all_or_none(const std::vector<std::string>& files, const std::function<void()>& writes);

// Before anything is written: throws ConfigError when the agent settings' top
// level is JSON but not an object, which the rewrite at the end would refuse.
void check_agent_settings(const std::string& acfg);

// A port the local server can listen on.
inline bool usable_port(long long port) { return port >= 1 && port <= 65535; }

// True when a failed user_create's message says the account exists already. The
// component's contract gives no other sign of it; this is its wording for an id
// that is taken ("이미 있는 아이디입니다: <id>").
bool account_exists(const std::string& user_create_error);

// setup_server with the store taken from `store` instead of the process's component.
json setup_server(const std::string& code, const std::string& name, const std::string& uid,
                  const std::string& pw, long long port, bool lan, const std::string& central,
                  const std::string& base, const StoreSource& store);

// base/sv_config.json, replaced whole.
void write_server_config(const std::string& base, const std::string& code, const std::string& name,
                         long long port, bool lan, const std::string& central);

// The six variables the local store reads when it is first used.
void export_store_environment(const std::string& base, const std::string& code,
                              const std::string& central);

// Creates base/secrets (one level) and the server key file in it unless the key
// exists. True when it was created now.
bool ensure_server_key(const std::string& base);

// The key file's content: PEM lines around 64 characters of URL-safe Base64
// (48 random bytes), each line ending in CR LF.
std::string server_key_text();

// The server PC's address as the set-up screen completes it: trimmed, without
// trailing "/", "http://" put in front unless it begins with "http", ":8100"
// appended when the part after "//" holds no ":". "" when nothing is left.
// Throws InputError for an address that begins with "http" but holds no "//".
std::string complete_server_address(const std::string& typed);

// The local server's address as both set-ups record it: "http://", the LAN
// address (as lan_ip() finds it) when the server is shared on the LAN, else
// 127.0.0.1, then ":" and the port.
inline std::string local_address(bool lan, long long port) {
    return "http://" + (lan ? lan_ip() : std::string("127.0.0.1")) + ":" + std::to_string(port);
}

// The short name a failed health check shows: the failure's own name, or
// "HTTP <status>" for an answer that is not 200.
std::string check_failure_name(const sv_platform::HttpOutcome& got);

}  // namespace detail

}  // namespace sv_setup
