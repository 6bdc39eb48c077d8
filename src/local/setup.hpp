// Making this PC the server PC or a client PC.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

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

// Writes the desktop shortcut `name`.url to `url`; returns its path.
std::string shortcut(const std::string& name, const std::string& url);

// The console wizard with its top-level error handling: an error it does not
// handle becomes one line on standard error and status 1.
int run_wizard(const std::string& base);

// The console wizard. `base` is the installation folder.
int main(const std::string& base);
int client_main(const std::string& base);
std::string ask(const std::string& label, const std::string& def = "", bool secret = false);

}  // namespace sv_setup
