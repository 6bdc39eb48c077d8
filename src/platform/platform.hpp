// The seam between the portable core and the operating system.
// Exactly one backend (src/platform/<os>/) is compiled in, chosen by CMake;
// the core includes only this header, never an OS header.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sv_platform {

// ---------------------------------------------------------------- files and folders

// Real path of the running executable (links resolved).
std::string executable_path();

// Writes `content` to `path` through a temporary file in the same folder and a
// rename, so readers only ever see the old or the new content. `mode` applies to
// a newly created file (0600 for secrets). Throws std::system_error on failure.
void write_file_atomic(const std::string& path, const std::string& content, unsigned mode = 0644);

// ---------------------------------------------------------------- process environment, time

// Sets an environment variable of this process; false when it cannot.
bool set_env(const std::string& name, const std::string& value);
// Removes an environment variable of this process; false when it cannot.
bool unset_env(const std::string& name);

// Local time of `when` formatted by strftime's `format`.
std::string local_time_text(long long when, const char* format);

// ---------------------------------------------------------------- dynamic libraries

// The file name of library `stem` on this system ("sv_local.so").
std::string library_file_name(const std::string& stem);

// Loads the library at exactly `path`, resolving it now and keeping its symbols
// to itself; nullptr and the loader's own text in `error` when it cannot.
void* library_open(const std::string& path, std::string& error);
// The symbol `name`, or nullptr and the loader's text in `error`.
void* library_symbol(void* handle, const char* name, std::string& error);
void library_close(void* handle);

// ---------------------------------------------------------------- HTTP

// Outcome of one GET. `status` > 0 when a final response arrived (after up to
// 10 redirects); otherwise `failure` holds a short Korean name of what went wrong.
struct HttpOutcome {
    long status = 0;
    std::string failure;
};

// GET `url`, waiting at most `timeout_secs` to connect and at most that long for
// each part of the answer (per wait, not in total). No proxy, TLS verified,
// body not read.
HttpOutcome http_get(const std::string& url, double timeout_secs);

// ---------------------------------------------------------------- processes

struct RunOutcome {
    int status = 1;
    std::string output;  // standard output, then standard error, as UTF-8
};

// Runs argv[0] (looked up on PATH) with its arguments, no shell, no console,
// output captured, killed after `timeout_secs`. Status 1 with the error's text
// when it cannot be started or was killed.
RunOutcome run_hidden(const std::vector<std::string>& argv, double timeout_secs);

// Starts a program without waiting for it. Returns the error's text when it could
// not be started at all.
std::optional<std::string> start_detached(const std::vector<std::string>& argv,
                                          const std::string& cwd = "");

// Starts a program in a console window of its own (a terminal emulator on Linux)
// in `cwd`, without waiting. Returns the error's text when it cannot be started.
std::optional<std::string> start_in_console(const std::vector<std::string>& argv,
                                            const std::string& cwd);

// ---------------------------------------------------------------- the scheduled task

// The command that asks the task scheduler to run task `task` now, without a prompt.
std::vector<std::string> run_task_command(const std::string& task);

// Asks, with administrator rights (an elevation prompt), to run task `task` now.
// Not waited for; returns the error's text only when the request could not be made.
std::optional<std::string> run_task_elevated(const std::string& task);

// ---------------------------------------------------------------- network, randomness

// The PC's IPv4 address on the LAN, found by connecting a UDP socket (nothing is
// sent); "127.0.0.1" on any failure.
std::string lan_ip();

// `n` bytes from a cryptographically secure source.
std::string random_bytes(std::size_t n);

// URL-safe Base64 without padding.
std::string base64url_nopad(const std::string& bytes);

// ---------------------------------------------------------------- console

bool stdin_is_terminal();
// Reads one line from standard input without the line break; nullopt at the end
// of the input. With `no_echo` and a terminal, the typed characters are not shown.
std::optional<std::string> read_line(bool no_echo);
// Makes standard output and error write UTF-8 (a no-op where they already do).
void console_utf8();

// ---------------------------------------------------------------- desktop

// Modal error box with no owner window; on standard error when there is no display.
void show_error_box(const std::string& caption, const std::string& text);

// Puts text on the clipboard; false when the clipboard cannot be had (nothing shown).
bool set_clipboard_text(const std::string& text);

// What a page sent through the bridge: the method name and its one argument as
// JSON text ("{}" when none). `page_url` is the web view's address at the time
// of the call, read on the window's thread.
struct BridgeCall {
    std::string method;
    std::string arg_json;
    std::string page_url;
};

// Completes a bridge call: either a JSON result text, or a rejection message.
// May be called from any thread, exactly once.
class BridgeReply {
public:
    virtual ~BridgeReply() = default;
    virtual void resolve(const std::string& result_json) = 0;
    virtual void reject(const std::string& message) = 0;
};

using BridgeHandler = std::function<void(BridgeCall, std::shared_ptr<BridgeReply>)>;

// Base address of the built-in pages; a web view showing one of them reports it.
inline constexpr const char* BUILTIN_BASE = "app://local/";

struct WindowSettings {
    std::string title;
    std::string first_url;   // either this ...
    std::string first_html;  // ... or this, never both
    int width = 1280, height = 840;
    int min_width = 900, min_height = 600;
    bool text_select = true;
    bool dev_tools = false;
};

// The main window. Every operation may be called from any thread; the backend
// carries it to the window's own thread.
class Window {
public:
    virtual ~Window() = default;
    virtual void open(const std::string& url) = 0;
    virtual void load_html(const std::string& html) = 0;
    virtual void show() = 0;
    virtual void restore() = 0;
    virtual void hide() = 0;
    virtual void destroy() = 0;
    // The handler returns true to cancel the close.
    virtual void on_closing(std::function<bool()> handler) = 0;
    // Every call a page makes through window.sv.api reaches `handler` on the
    // window's thread; the handler must not block.
    virtual void set_bridge(BridgeHandler handler) = 0;
    // Runs the event loop; `after` starts on a background thread once it runs.
    virtual void run(std::function<void()> after) = 0;
};

// Creates the window (not yet running its loop). Throws when it cannot.
std::unique_ptr<Window> create_window(const WindowSettings& settings);

struct TrayItem {
    std::string label;
    std::function<void()> action;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual void stop() = 0;
};

// A notification-area icon: id, tooltip, image file (or a plain image of
// `fallback_rgb` when it cannot be loaded), menu; the first item is the default.
// nullptr when no tray is available here.
std::unique_ptr<Tray> create_tray(const std::string& id, const std::string& tooltip,
                                  const std::string& icon_path, unsigned fallback_rgb,
                                  std::vector<TrayItem> items);

// Ends the process at once with `status`, without clean-up.
[[noreturn]] void quit_now(int status);

}  // namespace sv_platform
