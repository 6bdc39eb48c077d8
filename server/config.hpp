// The server configuration file (sv_config.json) in the installation folder.
#pragma once

#include <string>

namespace sv::local {

struct ServerConfig {
    std::string clinic_code;
    std::string clinic_name;
    int port = 8100;
    bool lan = false;
};

// Reads `folder`/sv_config.json. A missing, unreadable or unusable file throws
// Failure with a Korean message naming the file: the PC is not set up.
ServerConfig read_config(const std::string& folder);

}  // namespace sv::local
