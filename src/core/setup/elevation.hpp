// Changing the installation with the rights it takes. The set-ups and the
// agent's set-up change what every user and the service rely on, so they run
// only where the system says this process may change the installation (on
// Windows: with administrator rights). Otherwise the set-up page's requests go
// to a process of this program that has them, asked for once through the
// system's own prompt, and the console wizard starts itself again that way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sv::core::setup {
struct Result;
}

namespace sv::core {

using json = nlohmann::ordered_json;

// The page's result object of a set-up's result: ok and msg, then url and
// shortcut where the set-up gave them.
json result_object(const sv::core::setup::Result& r);

// The port a page's server set-up asks for: its "port" member, 8100 when it is
// missing or empty; nullopt when it is not a whole number.
std::optional<long long> page_port(const json& f);

// Runs a change the set-up page asks for, here: "setup_server" or
// "setup_client" with the page's argument, in the installation folder `base`,
// with the central address `central`. The set-up's result object; throws what
// the set-up throws, and InputError for another method.
json change_installation(const std::string& method, const json& arg, const std::string& base,
                         const std::string& central);

// Runs that change in a process of this program with administrator rights,
// asked for through the system's prompt: its result object, or the refusal
// that the prompt was declined or gave no rights. Throws DesktopError when the
// process could not be had or failed, with its message.
json change_installation_elevated(const std::string& method, const json& arg);

// The arguments that make this program serve one such request: "--setup",
// this, then the channel's name.
inline constexpr const char* ELEVATED_REQUEST = "--elevated-request";

// The other side, in the process started with the rights: reads the request
// from `channel`, runs it and answers. Its exit status.
int serve_elevated_request(const std::string& channel);

// The console wizard `wizard`, run where it may change the installation.
// Without the rights, asks for them when a person is at the console
// (`relaunch`: the arguments that start the wizard again, to which a marker is
// added so that it asks only once) and waits for the wizard started with them;
// a scripted run is refused. Ends a console window that closes with the
// process with a line that waits for Enter. The wizard's status, else 1.
int run_wizard_with_rights(const std::vector<std::string>& args, const std::vector<std::string>& relaunch,
                           const std::function<int()>& wizard);

// The marker a wizard started again with the rights carries.
inline constexpr const char* ASKED_FOR_RIGHTS = "--asked-for-rights";

}  // namespace sv::core
