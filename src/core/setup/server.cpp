// Server PC set-up: configuration, key file, the clinic and its owner account in
// the local store, and the agent settings pointing at the new local server.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base64.hpp"
#include "component.hpp"
#include "console.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "lock.hpp"
#include "names.hpp"
#include "network.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "sv_text.hpp"
#include "texts.hpp"

namespace sv::core::setup {
namespace {

bool ascii_alnum(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

Result refused(const std::string& msg) { return Result{.ok = false, .msg = msg}; }

void put_env(const char* name, const std::string& value) {
    // The store reads these from this process when it is first used.
    if (!sv::platform::set_env(name, value)) throw sv::core::WriteError(sv::core::texts::env_not_set(name));
}

}  // namespace

namespace detail {

void write_server_config(const std::string& base, const std::string& code, const std::string& name,
                         long long port, bool lan, const std::string& central) {
    json cfg = json::object();
    cfg["clinic_code"] = code;
    cfg["clinic_name"] = name;
    cfg["port"] = port;
    cfg["lan"] = lan;
    cfg["central_url"] = central;
    sv::core::write_json(sv::core::join(base, sv::core::names::SERVER_CONFIG), cfg);
}

void export_store_environment(const std::string& base, const std::string& code,
                              const std::string& central) {
    const std::string data = sv::core::join(base, sv::core::names::SERVER_DATA_DIR);
    try {
        // Made here, for the installation's group alone, before the store could
        // make it with whatever rights the umask gives.
        sv::platform::create_folder(data, sv::platform::FileKind::shared_secret);
    } catch (const std::system_error& e) {
        throw sv::core::WriteError(sv::core::texts::folder_not_made(data, e.code()));
    }
    put_env("SV_CLINIC_CODE", code);
    put_env("SV_CENTRAL_URL", central);
    put_env("SV_TRUST_PROXY", "0");
    put_env("DENTWEB_DATA_DIR", data);
    put_env("SV_DATA_DIR", data);
    put_env("DENTWEB_HIDE_MOCK", "1");
}

std::string server_key_text() {
    std::string bytes;
    try {
        bytes = sv::platform::random_bytes(sv::core::names::SERVER_KEY_BYTES);
    } catch (const std::system_error&) {
        throw std::runtime_error(sv::core::texts::NO_SECURE_RANDOM);
    }
    return "-----BEGIN PRIVATE KEY-----\r\n" + sv::core::base64url_nopad(bytes) +
           "\r\n-----END PRIVATE KEY-----\r\n";
}

namespace {

std::string key_path(const std::string& base) {
    return sv::core::join(sv::core::join(base, sv::core::names::SECRETS_DIR), sv::core::names::SERVER_KEY);
}

// The stored DentWeb login details are encrypted with this key: never replace
// it, and never take for it what cannot be a key, or a key another account put
// there for this set-up to adopt. Looked at, not read: once the service has
// run, the key is the service account's alone. True when there is none yet.
bool key_missing(const std::string& key) {
    const sv::platform::SecretFileCheck c = sv::platform::check_secret_file(key);
    if (c.error) throw sv::core::WriteError(sv::core::texts::file_not_checked(key, c.error));
    using sv::core::texts::KeyFileProblem;
    using enum sv::platform::SecretFileState;
    auto unusable = [&](KeyFileProblem p) { return sv::core::ConfigError(sv::core::texts::unusable_key_file(key, p, c.owner)); };
    switch (c.state) {
        case missing: return true;
        case usable:
            // Where the owner and the rights are the file's own (Windows), one
            // someone else put there (before the first set-up, say) would be a
            // key they know.
            if (const auto problem = sv::platform::secret_rights_problem(key))
                throw sv::core::ConfigError(sv::core::texts::untrusted_key_file(key, *problem));
            return false;
        case link: throw unusable(KeyFileProblem::link);
        case folder: throw unusable(KeyFileProblem::folder);
        case not_a_file: throw unusable(KeyFileProblem::not_a_file);
        case empty: throw unusable(KeyFileProblem::empty);
        case foreign_owner: throw unusable(KeyFileProblem::foreign_owner);
        case open_rights: throw unusable(KeyFileProblem::open_rights);
    }
    return false;
}

}  // namespace

void check_server_key(const std::string& base) { (void)key_missing(key_path(base)); }

bool ensure_server_key(const std::string& base) {
    const std::string dir = sv::core::join(base, sv::core::names::SECRETS_DIR);
    try {
        // Only this one level. The installation's group may look in it: a set-up
        // run by another member must see that the key is there.
        sv::platform::create_folder(dir, sv::platform::FileKind::shared_secret);
    } catch (const std::system_error& e) {
        throw sv::core::WriteError(sv::core::texts::folder_not_made(dir, e.code()));
    }
    const std::string key = key_path(base);
    if (!key_missing(key)) return false;
    try {
        sv::platform::create_secret_file(dir, sv::core::names::SERVER_KEY, server_key_text());
    } catch (const std::system_error& e) {
        throw sv::core::WriteError(sv::core::texts::file_not_written(key, e.code()));
    }
    return true;
}

sv::platform::InstallationLock lock_for_setup(const std::string& base) {
    sv::platform::InstallationLock lock;
    try {
        lock = sv::platform::lock_installation(base, sv::core::names::LOCK_WAIT_SECS);
    } catch (const std::system_error& e) {
        throw sv::core::WriteError(
            sv::core::texts::setup_lock_failure(base, e.code(), sv::platform::installation_lock_holders(base)));
    }
    if (!lock) return lock;
    // A set-up that did not end leaves its old files to be put back before this
    // one keeps what is there as the old files.
    const Unfinished before = put_back_unfinished(base);
    if (before.left) throw sv::core::WriteError(sv::core::texts::unfinished_setup_left(before.path, before.why));
    return lock;
}

void check_agent_settings(const std::string& acfg) { sv::core::check_rewritable(acfg); }

namespace {

// The owner account: created, or kept as the contract has it (an existing one
// stays with its old password), or missing, which ends the set-up.
void create_owner(sv::core::Component& store, const OwnerAccount& owner, const ServerSetupSteps& steps) {
    const std::string scope = store.master_scope();
    std::string error;
    bool created = false;
    try {
        created = store.user_create(scope, owner.uid, owner.pw, sv::core::names::OWNER_DISPLAY_NAME, true, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (created) {
        steps.done(ServerStep::owner_created);
        return;
    }
    // A taken id is the usual case of a second set-up, whatever the component's
    // words for it. Only a component that can tell is believed to have none.
    if (store.user_exists(scope, owner.uid) == false) throw NoOwnerAccount(sv::core::texts::no_owner_account(error));
    steps.owner_kept(sv::core::texts::owner_account_kept(error));
}

}  // namespace

std::string run_server_setup(const std::string& base, const ServerAnswers& a, const ServerSetupSteps& steps,
                             const StoreSource& store, const sv::platform::InstallationLock& held) {
    if (!held) throw std::logic_error("a server set-up without the installation lock");
    const std::string acfg = sv::core::join(base, sv::core::names::AGENT_SETTINGS);
    const std::string cfg = sv::core::join(base, sv::core::names::SERVER_CONFIG);
    check_agent_settings(acfg);
    // A key that cannot be this installation's stops the set-up before it writes.
    check_server_key(base);

    // Ctrl-C, a closed terminal or a kill waits until the files are whole again,
    // one way or the other: the set-up is put back or finished first.
    const sv::platform::EndingHeld hold;
    std::string local;
    // The key file a failed set-up created stays: it is created once and never
    // replaced, holds nothing of this set-up's answers, and the next set-up would
    // keep it all the same; removing a key is what loses data.
    replace_all_or_none({cfg, acfg}, [&] {
        write_server_config(base, a.code, a.name, a.port, a.lan, a.central);
        if (ensure_server_key(base)) steps.done(ServerStep::key_created);
        export_store_environment(base, a.code, a.central);

        sv::core::Component& s = store();
        s.register_clinic(a.code, a.name, "");
        const std::string key = s.clinic_api_key(a.code);
        steps.done(ServerStep::clinic_registered);
        create_owner(s, steps.owner(), steps);

        local = local_address(a.lan, a.port);
        // Asked to end before the last write: the set-up is undone, not half kept.
        if (sv::platform::ending_requested()) throw sv::core::InputError(sv::core::texts::SETUP_INTERRUPTED);
        std::vector<std::string> removed;
        if (a.drop_client_only) removed.push_back("client_only");
        sv::core::rewrite_agent_settings(acfg,
                                       {{"clinic_code", a.code},
                                        {"clinic_name", a.name},
                                        {"central_url", local},
                                        {"central_key", key},
                                        {"send_full_report", true}},
                                       removed);
    });
    return local;
}

Result setup_server(const std::string& code_in, const std::string& name_in, const std::string& uid_in,
                  const std::string& pw, long long port, bool lan, const std::string& central_in,
                  const std::string& base_in, const StoreSource& store) {
    const std::string base = base_in.empty() ? sv::core::paths().base : base_in;
    // Upper-casing comes first, so the check sees the code as it will be stored.
    const std::string code = sv::text::upper(sv::text::trim(code_in));
    const std::string name = sv::text::trim(name_in);
    const std::string uid = sv::text::trim(uid_in.empty() ? std::string(sv::core::names::DEFAULT_OWNER_ID) : uid_in);

    if (!ascii_alnum(code)) return refused(sv::core::texts::CODE_NOT_ALNUM);
    if (name.empty()) return refused(sv::core::texts::NO_CLINIC_NAME);
    if (sv::text::length(pw) < sv::core::names::MIN_PASSWORD_LENGTH) return refused(sv::core::texts::password_too_short());
    if (!usable_port(port)) return refused(sv::core::texts::PORT_RANGE);

    const sv::platform::InstallationLock lock = lock_for_setup(base);
    if (!lock) return refused(sv::core::texts::SETUP_BUSY);

    ServerAnswers answers{code, name, port, lan, sv::text::rstrip_slashes(central_in), true};
    std::string note;
    ServerSetupSteps steps;
    steps.owner = [&] { return OwnerAccount{uid, pw}; };
    steps.owner_kept = [&](const std::string& line) { note = line; };
    std::string local;
    try {
        local = run_server_setup(base, answers, steps, store, lock);
    } catch (const NoOwnerAccount& e) {
        return refused(e.what());
    }
    std::string msg = sv::core::texts::SERVER_SETUP_DONE;
    // The page shows what the wizard prints: the set-up went on without a new account.
    if (!note.empty()) msg += " · " + note;
    return Result{.ok = true, .msg = msg, .url = local};
}

}  // namespace detail

Result setup_server(const std::string& code, const std::string& name, const std::string& uid,
                    const std::string& pw, long long port, bool lan, const std::string& central,
                    const std::string& base) {
    return detail::setup_server(code, name, uid, pw, port, lan, central, base,
                                []() -> sv::core::Component& { return sv::core::component(); });
}

std::string lan_ip() { return sv::platform::lan_ip(); }

}  // namespace sv::core::setup
