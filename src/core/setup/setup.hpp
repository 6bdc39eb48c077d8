// Making this PC the server PC or a client PC.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "http.hpp"
#include "lock.hpp"
#include "names.hpp"

namespace sv::core {
class Component;
}

namespace sv::core::setup {

using json = nlohmann::ordered_json;

// What a set-up tells its caller. Refused: not ok, and why (msg). Done: ok,
// what to tell the user, the local server's address (url) and, from a client
// set-up, the desktop shortcut written ("" when none was asked for). The
// bridge turns it into the page's result object.
struct Result {
    bool ok = false;
    std::string msg{};
    std::optional<std::string> url = std::nullopt;
    std::optional<std::string> shortcut = std::nullopt;
};

Result setup_server(const std::string& code, const std::string& name, const std::string& uid,
                  const std::string& pw, long long port, bool lan, const std::string& central,
                  const std::string& base);

Result setup_client(const std::string& server, const std::string& code, const std::string& base,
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
// process's component (sv::core::component(), found in the process's BASE).
int main(const std::string& base);
// The wizard's client branch; the caller holds the installation's lock.
int client_main(const std::string& base);
std::string ask(const std::string& label, const std::string& def = "", bool secret = false);

// Steps the set-up page and the wizard share, and the seams their tests use.
namespace detail {

// Gives the local store on first use; called only once sv_config.json, the key
// file and the environment are in place, which the component may read then.
using StoreSource = std::function<sv::core::Component&()>;

// The installation lock for a set-up in `base`; an empty handle when another
// set-up still holds it after names::LOCK_WAIT_SECS. A set-up there that did not end
// is put back first. Throws WriteError when the folder cannot be locked at all,
// or such a set-up cannot be put back.
sv::platform::InstallationLock lock_for_setup(const std::string& base);

// Runs `writes`, which replace the installation files `files`, all or nothing:
// each is kept as it is first (beside the file it names, through a link), and a
// journal beside the first names them; if `writes` fails, each is put back
// exactly as it was (or removed when it was not there) and the failure goes on
// to the caller. Should the process not live to do either, the journal is left
// for put_back_unfinished. Throws WriteError, writing nothing, when a file
// cannot be kept.
void replace_all_or_none(const std::vector<std::string>& files, const std::function<void()>& writes);

// What a set-up that did not end (killed, a power cut) left in `base`.
struct Unfinished {
    bool undone = false;  // its files were put back now
    bool left = false;    // some could not be: `path` and `why`
    std::string path;
    std::error_code why;
};

// Puts back the installation files (sv_config.json, the agent settings) of a
// set-up in `base` that did not end, as its journal names them, so that they
// are again as they were before it. The caller holds the installation lock.
Unfinished put_back_unfinished(const std::string& base);

// The same at a start: only when the installation lock is free at once (a
// set-up under way ends by itself) and this user may take it at all; when
// they may not and a journal is there, `left` names it.
Unfinished put_back_unfinished_if_free(const std::string& base);

// Before anything is written: throws the ConfigError with which the rewrite at
// the end would refuse the agent settings (no top-level object, unreadable).
void check_agent_settings(const std::string& acfg);

// A port the local server can listen on.
inline bool usable_port(long long port) { return port >= 1 && port <= 65535; }

// A server set-up's answers as they are stored and exported, normalised and
// checked as the caller's own rules say.
struct ServerAnswers {
    std::string code;
    std::string name;
    long long port = sv::core::names::DEFAULT_PORT;
    bool lan = true;
    std::string central;
    bool drop_client_only = true;  // the set-up screen removes it, the wizard leaves it
};

struct OwnerAccount {
    std::string uid;
    std::string pw;
};

enum class ServerStep { key_created, clinic_registered, owner_created };

// What the server set-up asks of its caller and tells it as it goes.
struct ServerSetupSteps {
    // The owner account's id and password, asked once the clinic is registered
    // (when the wizard asks for them; the set-up screen has them from the start).
    std::function<OwnerAccount()> owner;
    // A step done, in the order of ServerStep (key_created only when the key
    // file was made now).
    std::function<void(ServerStep)> done = [](ServerStep) {};
    // The owner account could not be created and the set-up goes on: the line
    // that says so (texts::owner_account_kept).
    std::function<void(const std::string& line)> owner_kept = [](const std::string&) {};
};

// No owner account exists after the store refused to create one: nobody could
// sign in to the dashboard.
struct NoOwnerAccount : sv::core::ComponentError {
    using ComponentError::ComponentError;
};

// The one server set-up of the set-up screen and the wizard, in the order the
// local server component may rely on: sv_config.json, the key file and the
// store's environment are in place before the first store call, which may read
// them. After checking the agent settings (ConfigError, nothing written) it
// replaces sv_config.json, makes the key file unless there is one, exports the
// environment, registers the clinic, fetches its transfer key, asks for the
// owner account and creates it, then rewrites the agent settings. A failed
// creation goes on with owner_kept, as for an id that is taken, unless the
// component tells that the id has no account (NoOwnerAccount). Any failure after
// the first write puts sv_config.json and the agent settings back as they were
// (the key file stays, made once and never replaced) and goes on to the caller;
// so does a request to end the process, which is held until then. The caller
// holds the installation lock `held`. Returns the local address.
std::string run_server_setup(const std::string& base, const ServerAnswers& answers, const ServerSetupSteps& steps,
                             const StoreSource& store, const sv::platform::InstallationLock& held);

// setup_server with the store taken from `store` instead of the process's component.
Result setup_server(const std::string& code, const std::string& name, const std::string& uid,
                  const std::string& pw, long long port, bool lan, const std::string& central,
                  const std::string& base, const StoreSource& store);

// base/sv_config.json, replaced whole.
void write_server_config(const std::string& base, const std::string& code, const std::string& name,
                         long long port, bool lan, const std::string& central);

// The six variables the local store reads when it is first used.
void export_store_environment(const std::string& base, const std::string& code,
                              const std::string& central);

// Creates base/secrets (one level) and the server key file in it unless the key
// exists. True when it was created now. Throws ConfigError, naming the file,
// when what has the key's name cannot be the key (a link, a folder, a pipe, an
// empty file, another account's or one others may read), and WriteError.
bool ensure_server_key(const std::string& base);

// Before anything is written: the ConfigError (or WriteError) ensure_server_key
// would throw for the key file as it is now.
void check_server_key(const std::string& base);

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
std::string check_failure_name(const sv::platform::HttpOutcome& got);

}  // namespace detail

}  // namespace sv::core::setup
