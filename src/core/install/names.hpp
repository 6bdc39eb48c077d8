// The fixed names of the installation and of the local server: one place, so
// that a file name or an address path is never spelled twice.
#pragma once

#include <cstddef>

namespace sv_app::names {

// The local server.
inline constexpr int DEFAULT_PORT = 8100;
inline constexpr const char* HEALTH_PATH = "/health";
inline constexpr const char* LOGIN_PATH = "/admin/login";  // the dashboard's entry
inline constexpr const char* COMPONENT = "sv_local";       // the component's library, without its suffix
inline constexpr const char* TASK = "Selvarin-Server";     // the scheduled task that runs it

// The installation folder's files and folders.
inline constexpr const char* SERVER_CONFIG = "sv_config.json";
inline constexpr const char* AGENT_SETTINGS = "에이전트설정.json";
inline constexpr const char* ROLE_FILE = "sv_role.txt";
inline constexpr const char* ERROR_FILE = "셀바린앱오류.txt";
inline constexpr const char* SECRETS_DIR = "secrets";
inline constexpr const char* SERVER_KEY = "server_private.pem";  // in SECRETS_DIR
inline constexpr const char* SERVER_DATA_DIR = "server_data";
inline constexpr const char* ICON = "selvarin.ico";

// Where the web engine's runtime is had, when the window finds it missing.
inline constexpr const char* RUNTIME_DOWNLOAD = "https://developer.microsoft.com/microsoft-edge/webview2/";

// What the set-ups create.
inline constexpr const char* SHORTCUT = "셀바린";      // the desktop shortcut's name
inline constexpr const char* OWNER_DISPLAY_NAME = "대표";  // the owner account's display name

// The owner account: its id when none is given, and the shortest password.
inline constexpr const char* DEFAULT_OWNER_ID = "admin";
inline constexpr std::size_t MIN_PASSWORD_LENGTH = 8;

}  // namespace sv_app::names
