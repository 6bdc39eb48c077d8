// The fixed names of the installation and of the local server, and the core's
// time-outs and limits: one place, so that a file name, an address path or a
// bound is never spelled twice.
#pragma once

#include <chrono>
#include <cstddef>

namespace sv::core::names {

// The local server.
inline constexpr int DEFAULT_PORT = 8100;
inline constexpr const char* HEALTH_PATH = "/health";
inline constexpr const char* LOGIN_PATH = "/admin/login";  // the dashboard's entry
inline constexpr const char* COMPONENT = "sv_local";       // the component's library, without its suffix
inline constexpr const char* TASK = "Selvarin-Server";     // the scheduled task that runs it

// The desktop app's tray icon, as the system tells it apart from others'.
inline constexpr const char* TRAY_ID = "selvarin";

// The installation folder's files and folders.
inline constexpr const char* SERVER_CONFIG = "sv_config.json";
inline constexpr const char* AGENT_SETTINGS = "에이전트설정.json";
inline constexpr const char* ROLE_FILE = "sv_role.txt";
inline constexpr const char* ERROR_FILE = "셀바린앱오류.txt";
inline constexpr const char* SECRETS_DIR = "secrets";
inline constexpr const char* SERVER_KEY = "server_private.pem";  // in SECRETS_DIR
inline constexpr const char* SERVER_DATA_DIR = "server_data";
inline constexpr const char* ICON = "selvarin.ico";
// A set-up's journal, and the prefix of the copies it keeps to put files back.
inline constexpr const char* SETUP_JOURNAL = ".sv-setup-journal";
inline constexpr const char* KEPT_PREFIX = ".sv-keep-";

// Where the web engine's runtime is had, when the window finds it missing.
inline constexpr const char* RUNTIME_DOWNLOAD = "https://developer.microsoft.com/microsoft-edge/webview2/";

// What the set-ups create.
inline constexpr const char* SHORTCUT = "셀바린";      // the desktop shortcut's name
inline constexpr const char* OWNER_DISPLAY_NAME = "대표";  // the owner account's display name

// The owner account: its id when none is given, and the shortest password.
inline constexpr const char* DEFAULT_OWNER_ID = "admin";
inline constexpr std::size_t MIN_PASSWORD_LENGTH = 8;

// The local server component's contract version, and the size of every text
// buffer handed to it (the component cuts its text to fit).
inline constexpr int COMPONENT_ABI_VERSION = 1;
inline constexpr std::size_t COMPONENT_TEXT_BYTES = 1024;
// Random bytes in a new server key.
inline constexpr std::size_t SERVER_KEY_BYTES = 48;

// ---------------------------------------------------------------- time-outs

// One health probe of the local server; the pause between probes while waiting for it.
inline constexpr double HEALTH_PROBE_SECS = 3.0;
inline constexpr std::chrono::seconds HEALTH_POLL_GAP{2};
// A client set-up's health check of the server PC, which may be across the network.
inline constexpr double SERVER_CHECK_SECS = 8;
// How long the start flow waits for the local server before the waiting page,
// and the set-up page's last step for the server it set up.
inline constexpr int START_WAIT_SECS = 180;
inline constexpr int FINISH_WAIT_SECS = 120;
// A hidden program run to its end, and the request to start the task.
inline constexpr double RUN_SECS = 30;
inline constexpr double TASK_START_SECS = 30;
// How long a set-up waits for another one to let go of the installation folder.
inline constexpr double LOCK_WAIT_SECS = 3.0;
// How long the page waits for a set-up run with the rights: a server set-up
// is the store's work and a client set-up's check waits SERVER_CHECK_SECS per
// network wait.
inline constexpr double ELEVATED_ANSWER_SECS = 600;

// A crashed page is shown again at once, but at most once per this gap.
inline constexpr std::chrono::milliseconds RECOVERY_GAP{5000};
// A page reported as not responding is waited for; when the reports keep
// coming this long, the user is asked whether to wait on or show it again.
inline constexpr std::chrono::milliseconds UNRESPONSIVE_ASK_AFTER{15000};
// Reports further apart than this belong to separate spells (the engine sends
// one every few seconds while a spell lasts).
inline constexpr std::chrono::milliseconds UNRESPONSIVE_GAP{10000};

// ---------------------------------------------------------------- limits

// Addresses the user's own clicks may hand to the browser in any minute; a
// page that gets the user to click faster than that opens no more.
inline constexpr std::size_t BROWSER_OPENS_PER_MINUTE = 4;
// The most of a refused address told on standard error.
inline constexpr std::size_t SHOWN_ADDRESS_BYTES = 200;

// Far above any settings file: reading stops there, so that a file that is
// not settings at all (one that keeps growing, a disk image given the name)
// cannot take the PC's memory.
inline constexpr std::size_t MAX_FILE_BYTES = 16u << 20;
// The agent settings are another program's file, which a set-up edits and must
// never take from it: read up to a size no settings file reaches either, and
// refused, not replaced, beyond it. Also the most a set-up copies to keep a
// file it replaces.
inline constexpr std::size_t MAX_AGENT_SETTINGS_BYTES = 64u << 20;
// Copying or writing out a value nested tens of thousands deep overflows the
// stack; no settings file nests anywhere near this.
inline constexpr int MAX_JSON_DEPTH = 256;
// A set-up's journal: a few lines per file it replaces.
inline constexpr std::size_t MAX_JOURNAL_BYTES = 64u << 10;

// The desktop app's log of the failures it handles or swallows, in the user's
// state folder: one file of at most LOG_MAX_BYTES, moved to LOG_FILE +
// LOG_OLD_SUFFIX (replacing the one there) when the next note would pass that.
// A note is one line, cut to LOG_NOTE_BYTES.
inline constexpr const char* LOG_FILE = "selvarin.log";
inline constexpr const char* LOG_OLD_SUFFIX = ".1";
inline constexpr std::size_t LOG_MAX_BYTES = 256u << 10;
inline constexpr std::size_t LOG_NOTE_BYTES = 2u << 10;
// What stands in a note for a secret it would have held.
inline constexpr const char* LOG_MASK = "***";

}  // namespace sv::core::names
