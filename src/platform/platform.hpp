// The seam between the portable core and the operating system.
// Exactly one backend (src/platform/<os>/) is compiled in, chosen by CMake;
// the core includes only this header, never an OS header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sv_platform {

// ---------------------------------------------------------------- files and folders

// Every path the core holds is UTF-8 text. These make a std::filesystem::path of
// it and back, so that "에이전트설정.json" is the same name where the narrow code
// page is not UTF-8 (a path built from a plain std::string is read in that code page).
inline std::filesystem::path fs_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Real path of the running executable (links resolved).
std::string executable_path();

// The folder of this user's own files of the program, made when it is missing
// (this one level): %LOCALAPPDATA%\Selvarin on Windows, $XDG_DATA_HOME/selvarin
// (~/.local/share/selvarin) on Linux, where the web view keeps its data too.
// "" when there is none to be had.
std::string user_files_folder();

// Who may read a file the program writes, or the files of a folder it makes. An
// ordinary file gets the system's usual rights for a new file (on Windows what
// the installation folder passes on: its administrators change it, its users
// read it). A secret is for the installation's operators alone: on Linux its
// owner, on Windows SYSTEM and Administrators. A shared secret is also for the
// service and the other operators: on Linux its owner and the group of the
// folder it is in (the installation's group, whose members run the set-ups and
// the service), whatever the umask, and its owner only when that group cannot
// be given to it; on Windows SYSTEM and Administrators. Shared settings are a
// shared secret that every user's desktop app reads as well: on Linux those
// users are the group's members; on Windows Users may read them. Nobody else
// may read a secret of any kind.
enum class FileKind { ordinary, secret, shared_secret, shared_settings };

// Writes `content` to `path` (UTF-8) through a temporary file in the same folder
// and a rename, so readers only ever see the old or the new content. A replaced
// file keeps its rights, except that a secret of any kind loses whatever its
// kind does not give, and has what it gives. A path
// that is a symbolic link is written through: its final target is replaced, in
// the target's folder, and the link stays; a link to something other than a
// file (a folder, a device) is refused with FileError::link_to_non_file, and a
// link that another account made (not this user, not the system) is never
// followed (FileError::untrusted_link; on Windows only administrators may put
// a link in the installation folder, whose rights see to it). Throws
// std::system_error on failure.
void write_file_atomic(const std::string& path, const std::string& content, FileKind kind = FileKind::ordinary);

// The file a write_file_atomic through `path` replaces: `path` itself, or the
// target its links lead to, with the same refusals. Throws std::system_error.
std::string write_target(const std::string& path);

// Makes the folder `path` (this one level) for files of `kind`: an ordinary
// folder gets the system's usual rights; a secret's, a shared secret's and
// shared settings' folder gives what they give (as for a file), passed on to
// what is made in it, whatever the umask.
// True when it was made now. A folder already there is kept, and, when this
// user owns it and `kind` is a secret's, given those rights. Throws
// std::system_error, with std::errc::file_exists when something other than a
// folder has the name. For a secret of either kind the folder must be a real
// one of this user, the system or the service account, reached only through
// links this user or the system made (FileError::foreign_owner, untrusted_link):
// what a set-up puts in it must not be in another account's hands. (On Windows
// nobody but the administrators can make anything in the installation folder,
// so its rights answer for that.)
bool create_folder(const std::string& path, FileKind kind);

// What makes an existing file one that no set-up of this system can have
// written as a secret: an owner that is not one of the installation's
// operators, or rights that let someone else in, or rights that cannot be read.
enum class SecretRightsProblem { foreign_owner, others_let_in, unreadable };

// Why the file `path` is not a secret of the installation's operators, or
// nullopt when it is one: on Windows, whether its owner is SYSTEM,
// Administrators or this user, and whether its DACL lets in anyone else; on
// Linux always nullopt, since check_secret_file has looked at the owner and
// the mode already.
std::optional<SecretRightsProblem> secret_rights_problem(const std::string& path);

// What a file the program makes once and never replaces (the server key) is
// found to be. Usable only as the set-up makes it: a regular file, not a link,
// that is not empty, owned as create_secret_file leaves it (this user, the
// system or the service account) and closed to every other account.
enum class SecretFileState { missing, usable, link, folder, not_a_file, empty, foreign_owner, open_rights };
struct SecretFileCheck {
    SecretFileState state = SecretFileState::missing;
    std::string owner;     // the owning account's name, where the system tells one
    std::error_code error; // when it could not be looked at at all (state then missing)
};
// Looks at `path` without opening it (a pipe there never holds anyone up).
SecretFileCheck check_secret_file(const std::string& path);

// Creates the file `name` in `folder` (a folder create_folder made or took for
// a secret, checked again) with `content`, for its owner alone with the owner
// and rights given explicitly, never replacing anything of that name
// (std::errc::file_exists). Throws std::system_error.
void create_secret_file(const std::string& folder, const std::string& name, const std::string& content);

// Why a file could not be read or written, besides the system's own reasons.
enum class FileError {
    not_regular = 1,   // a folder, a pipe, a device: nothing the program keeps settings in
    link_to_non_file,  // a symbolic link to one of those, which a write will not replace
    untrusted_link,    // a symbolic link another account made, which nothing of ours follows
    foreign_owner,     // a folder another account owns where ours belong
};
inline const std::error_category& file_error_category() {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "sv_file"; }
        std::string message(int v) const override {
            switch (static_cast<FileError>(v)) {
                case FileError::not_regular: return "not a regular file";
                case FileError::link_to_non_file: return "symbolic link to something that is not a regular file";
                case FileError::untrusted_link: return "symbolic link made by another account";
                case FileError::foreign_owner: return "owned by another account";
            }
            return "file error " + std::to_string(v);
        }
    };
    static const Category category;
    return category;
}
inline std::error_code make_error_code(FileError e) { return {static_cast<int>(e), file_error_category()}; }

// The content of the regular file `path` (UTF-8), links followed, or nullopt
// with the reason in `ec`: FileError::not_regular for anything but a file
// (never opened so that it could block: a pipe without a writer returns at
// once), std::errc::file_too_large once more than `max_bytes` have been read,
// whatever the file claims its size to be, or the system's reason.
std::optional<std::string> read_file_bounded(const std::string& path, std::size_t max_bytes, std::error_code& ec);

// True when `ec` says the user's disk quota is used up: std::errc has no name for it.
bool quota_exceeded(const std::error_code& ec);

// ---------------------------------------------------------------- installation lock

// One set-up at a time per installation folder, among processes and among the
// threads of one process. Held for as long as the handle lives; a process that
// ends lets go of it whatever way it ends. How it is held is the backend's own.
class InstallationLock {
public:
    InstallationLock() noexcept;  // holds nothing
    ~InstallationLock();
    InstallationLock(InstallationLock&& other) noexcept;
    InstallationLock& operator=(InstallationLock&& other) noexcept;
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    explicit operator bool() const noexcept { return held_ != nullptr; }

    struct Held;  // the backend's

private:
    explicit InstallationLock(std::unique_ptr<Held> held) noexcept;
    std::unique_ptr<Held> held_;
    friend InstallationLock lock_installation(const std::string& base, double wait_secs);
};

// Takes the lock of installation folder `base` (UTF-8), waiting up to
// `wait_secs` while another holds it: an empty handle when it is held still.
// Only those who may set up the installation can hold it (on Linux the
// folder's group: nobody outside it can so much as open the lock). Throws
// std::system_error when it cannot be had at all (no such folder, no rights).
InstallationLock lock_installation(const std::string& base, double wait_secs);

// Who may hold the lock of `base`, as the system names them (on Linux the
// group); "" when that is the system's administrators alone or it cannot tell.
std::string installation_lock_holders(const std::string& base);

// ---------------------------------------------------------------- threads

// Runs `fn` on a new thread that nobody waits for (it may still run when the
// process ends). Throws std::system_error when no thread can be made. Not
// std::thread's detach on every system: under load the Windows threads library
// loses a detached thread's successor now and then, which then never runs.
void run_detached(std::function<void()> fn);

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

// Loads the library at exactly `path` (UTF-8), resolving it now and keeping its
// symbols to itself; nullptr and the loader's own text in `error` when it cannot
// ("" when the loader gives none).
void* library_open(const std::string& path, std::string& error);
// The symbol `name`, or nullptr and the loader's text in `error` (or "").
void* library_symbol(void* handle, const char* name, std::string& error);
void library_close(void* handle);

// ---------------------------------------------------------------- HTTP

// What kept a GET from a final response.
enum class HttpFailure {
    none,         // a final response arrived
    refused,      // nothing listens at the address
    timeout,      // a wait (connecting or for a part of the answer) or the whole request took too long
    no_host,      // the host name is not known
    bad_address,  // not an absolute http(s) address with a host, or a redirect to one
    tls,          // the secure connection failed
    redirects,    // more than 10 redirects
    nothing,      // the connection closed before any answer
    bad_reply,    // an answer that is not HTTP, or ends inside its headers
    dropped,      // the connection broke while sending or receiving
    other,
};

// Outcome of one GET. `status` > 0 when a final response arrived (after up to
// 10 redirects); otherwise `failure` says what went wrong.
struct HttpOutcome {
    long status = 0;
    HttpFailure failure = HttpFailure::none;
};

// GET `url`, waiting at most `timeout_secs` to connect and at most that long for
// each part of the answer (per wait, not in total). No proxy, TLS verified,
// body not read.
HttpOutcome http_get(const std::string& url, double timeout_secs);

// ---------------------------------------------------------------- processes

// What kept a program from running to its own end.
enum class RunFailure {
    none,          // it ran and ended by itself
    no_program,    // the argument vector names no program
    not_started,   // it could not be started (`error` says why)
    no_folder,     // the working folder cannot be used (`error` says why)
    timed_out,     // still running after the time-out: killed, with what it started
    signalled,     // ended by a signal
    status_lost,   // ended, but its exit status could not be had
};

// A failure with the facts the core words it from; `kind` none when there was none.
struct ProcessFailure {
    RunFailure kind = RunFailure::none;
    std::string program;      // argv[0] as given
    std::string folder;       // no_folder: the working folder as given
    std::error_code error;    // not_started, no_folder: the system's reason
    double timeout_secs = 0;  // timed_out: the limit it exceeded
    int signal = 0;           // signalled: the signal's number ...
    std::string signal_name;  // ... and the system's short name without "SIG" ("KILL"), or ""
};

struct RunOutcome {
    int status = 1;          // the exit status; 1 on any failure
    std::string output;      // standard output, then standard error, as UTF-8
    ProcessFailure failure;  // kind none when the program ran to its end
};

// Runs argv[0] (looked up on PATH) with its arguments, no shell, no console,
// output captured, killed after `timeout_secs`.
RunOutcome run_hidden(const std::vector<std::string>& argv, double timeout_secs);

// Starts a program in `cwd` (unless "") without waiting for it. A failure
// (no_program, no_folder, not_started) when it could not be started at all;
// otherwise `on_end`, when given, runs on another thread once the program ends.
std::optional<ProcessFailure> start_detached(const std::vector<std::string>& argv,
                                             const std::string& cwd = "", std::function<void()> on_end = {});

// Starts a program in a console window of its own (a terminal emulator on Linux)
// in `cwd`, without waiting. A failure when it cannot be started.
std::optional<ProcessFailure> start_in_console(const std::vector<std::string>& argv,
                                               const std::string& cwd);

// ---------------------------------------------------------------- the scheduled task

// Asks the task scheduler to run task `task` now, without any prompt, waiting at
// most `timeout_secs` for the answer. The outcome is not reported: an ordinary
// user is refused, and the scheduler starts the task again by itself later.
void start_task(const std::string& task, double timeout_secs);

// Why an elevated start could not even be asked for.
enum class ElevationFailure {
    unavailable,  // this PC has nothing that asks for administrator rights
    not_started,  // it is there but could not be started
};

// Asks, with administrator rights (the desktop's own prompt), to run task `task`
// now. Not waited for, so a declined prompt is no failure; a kind only when the
// request could not be made. Otherwise `on_end` runs (on another thread) once
// the prompt and what it started are over.
std::optional<ElevationFailure> start_task_elevated(const std::string& task, std::function<void()> on_end = {});

// Records that the local server's role could not start, with `text`, where the
// system keeps such records for the service it runs: the Application event
// log on Windows (what the task scheduler starts has no console to show its
// standard error); on Linux the service's standard error is its journal, and
// nothing more is done.
void report_service_failure(const std::string& text);

// The step of the installation that makes the task start the local server at
// every boot, as the user is told to run it with administrator rights: a
// command, or a file of the installation folder.
std::string service_install_step();

// ---------------------------------------------------------------- administrator rights

// Whether this process may change the installation itself: on Windows whether
// it runs with administrator rights (an administrator's elevated process); on
// Linux always (the installation's group decides, file by file).
bool may_change_installation();

// How asking for administrator rights to run something ended.
enum class ElevatedEnd {
    done,      // it ran (and answered, where an answer was asked for)
    declined,  // the user said no at the prompt: nothing ran
    failed,    // it could not be asked for, or what ran gave no answer (`error` says why)
};

struct ElevatedOutcome {
    ElevatedEnd end = ElevatedEnd::failed;
    std::string answer;     // done, with an exchange: the elevated process's answer
    int status = 0;         // done: its exit status, once it has ended
    std::error_code error;  // failed: why
};

// Runs this program again with administrator rights, asked for through the
// system's own prompt, with `args` and then the name of a channel as its last
// argument. The channel, which no process of this user without those rights
// can open, carries `request` to it and its answer back: nothing of either is
// on its command line. Waits at most `timeout_secs` for the answer. Where the
// system has no such prompt (Linux), failed.
ElevatedOutcome exchange_elevated(const std::vector<std::string>& args, const std::string& request,
                                  double timeout_secs);

// In the process that exchange_elevated started: the request from the channel
// it was given, and the answer sent back. Throws std::system_error when the
// channel cannot be used.
class ElevatedRequest {
public:
    virtual ~ElevatedRequest() = default;
    virtual std::string request() const = 0;
    virtual void answer(const std::string& text) = 0;
};
std::unique_ptr<ElevatedRequest> open_elevated_request(const std::string& channel);

// Runs this program again with administrator rights in a console window of
// its own, with `args`, and waits for it: done with its exit status, or
// declined. Where the system has no such prompt (Linux), failed.
ElevatedOutcome run_elevated_in_console(const std::vector<std::string>& args);

// Starts a program with administrator rights in a console window of its own
// in `cwd`, not waited for: done once it is started, or declined.
ElevatedOutcome start_in_console_elevated(const std::vector<std::string>& argv, const std::string& cwd);

// ---------------------------------------------------------------- desktop shortcut

// The part of writing a desktop shortcut that failed.
enum class ShortcutStep { folder, file };

// A desktop shortcut that could not be written: the step, the folder or file it
// concerns, and why (code() compares equal to std::errc values).
struct ShortcutError : std::system_error {
    ShortcutError(ShortcutStep s, const std::string& p, std::error_code ec)
        : std::system_error(ec, p), step(s), path(p) {}
    ShortcutStep step;
    std::string path;
};

// Writes a shortcut named `name` that opens `url` in the browser, in the user's
// desktop folder as this desktop defines it, creating that one folder level when
// it is missing, and replacing a shortcut of the same name. Returns the full path
// of the file written. Throws ShortcutError.
std::string write_desktop_shortcut(const std::string& name, const std::string& url);

// ---------------------------------------------------------------- network, randomness

// The PC's IPv4 address on the LAN, found by connecting a UDP socket (nothing is
// sent); "127.0.0.1" on any failure.
std::string lan_ip();

// `n` bytes from a cryptographically secure source. Throws std::system_error
// when there is none to be had.
std::string random_bytes(std::size_t n);

// ---------------------------------------------------------------- console

bool stdin_is_terminal();
// Reads one line from standard input without the line break; nullopt at the end
// of the input, and when a request to end the process is held (EndingHeld;
// ending_requested() tells the two apart). With `no_echo` and a terminal, the
// typed characters are not shown, also once the process is continued after a
// stop (Ctrl-Z, fg: the shell turns echo back on), and the terminal's settings
// are restored however the read ends.
std::optional<std::string> read_line(bool no_echo);

// While one lives (in any thread), a request to end the process from its
// terminal, console or session (Ctrl-C, Ctrl-Break, closing the terminal or the
// console window, a plain kill) does not end it at once: it is held, a
// read_line under way or to come returns nullopt, and when the last one goes
// the process ends as the request would have ended it. For work that must be
// finished or undone whole first. A request the process ignores stays ignored.
class EndingHeld {
public:
    EndingHeld();
    ~EndingHeld();  // the last one may end the process
    EndingHeld(const EndingHeld&) = delete;
    EndingHeld& operator=(const EndingHeld&) = delete;
};
// True once a request to end the process is held.
bool ending_requested();
// Makes standard output and error write UTF-8 (a no-op where they already do).
// On Windows a program with no usable standard handles gets a console of its own.
void console_utf8();
// Whether this process's console window goes when the process ends: one it
// made for itself, or the one the system made for it alone (started from the
// Start menu, or by a double click). Its last lines are lost with it. Known
// once console_utf8 has run; false where a terminal stays (Linux).
bool console_closes_with_process();
// Writes UTF-8 text to standard output or error at once (unbuffered, also
// through a pipe), as the console shows it: a console that is not UTF-8 gets
// it in its own form, a pipe or file the UTF-8 bytes.
void write_stdout(std::string_view utf8);
void write_stderr(std::string_view utf8);

// The program's command-line arguments as UTF-8, the program itself first,
// whatever code page the system hands `argv` in.
std::vector<std::string> arguments(int argc, char** argv);

// ---------------------------------------------------------------- desktop

// Modal error box with no owner window; on standard error when there is no display.
void show_error_box(const std::string& caption, const std::string& text);
// The same box with a yes and a no button, asking what `text` asks; true when
// the user answers yes. On standard error, and false, when there is no display.
bool ask_error_box(const std::string& caption, const std::string& text);

// Puts text on the clipboard; false when the clipboard cannot be had (nothing shown).
bool set_clipboard_text(const std::string& text);

// Completes one message from a page: either a result text, or a rejection
// message. May be called from any thread; only the first answer counts.
class BridgeReply {
public:
    virtual ~BridgeReply() = default;
    virtual void resolve(const std::string& result_json) = 0;
    virtual void reject(const std::string& message) = 0;
};

// Why the window could not be had, or lost its engine (below).
enum class WindowFailure;

// What the web engine reports to the core. Every call comes on the window's
// thread, from inside the engine's own event: nothing here may wait for the
// user (a dialog, a box) or start another program; the view's run_later and
// ask carry that past the event.
class WebViewClient {
public:
    virtual ~WebViewClient() = default;
    // A navigation committed; `url` is the new document's address as the engine reports it.
    virtual void committed(const std::string& url) = 0;
    // The address changed within the same document (history.pushState, a fragment).
    virtual void address_changed(const std::string& url) = 0;
    // A message from the top frame's start script: `body` as the page sent it, and the
    // sender document's address as the engine reports it ("" when it gave none).
    virtual void message(const std::string& sender_url, const std::string& body,
                         std::shared_ptr<BridgeReply> reply) = 0;
    // The page's process ended without being asked to.
    virtual void crashed() = 0;
    // The page's process does not respond (a long script, a busy PC). Not a
    // crash: the report repeats every few seconds for as long as it lasts.
    virtual void unresponsive() = 0;
    // The engine ended and could not be started again, for the reason `kind`:
    // the window stays, with no page in it.
    virtual void engine_lost(WindowFailure kind) = 0;
    // The user asks to close the window; true cancels the close.
    virtual bool closing() = 0;
    // The top frame is about to show `url` (a link, a redirect, a script, a new
    // window asked for): true lets it; false keeps the window as it is.
    // `user_action` when the engine tells that the user's own click or key
    // started it (not a script on its own, not a redirect of a load that was not).
    virtual bool may_navigate(const std::string& url, bool user_action) = 0;
    // A frame inside the page is about to show `url`; `user_initiated` when the
    // user asked for it (a click). True lets it; false leaves the frame as it is.
    virtual bool may_navigate_frame(const std::string& url, bool user_initiated) = 0;
    // A download of `url` asked for by the document showing. Refused, or saved
    // where the user chooses in a save dialog with these texts (never over a
    // file without the user's consent).
    struct SaveDialog {
        std::string title, accept, cancel;
    };
    virtual std::optional<SaveDialog> download(const std::string& url) = 0;
};

struct WebViewSettings {
    std::string title;
    int width = 1280, height = 840;
    int min_width = 900, min_height = 600;
    bool text_select = true;
    bool dev_tools = false;
    // 0xRRGGBB: the window's own background and the engine's, shown from the
    // window's first frame until the page is drawn.
    unsigned background_rgb = 0xffffff;
    // Runs at document start in the top frame of every document, in the page's own
    // script world. It reaches the native side by dispatching a "sv-bridge-call"
    // event on its document whose detail is the message text (holding a member
    // "id"); the answer comes back as a "sv-bridge-reply" event whose detail is the
    // JSON text {"id", "ok", "value" | "error"}, where "value" is the result text.
    std::string start_script;
};

// The web view in its top-level window: thin adapters over the engine; what is
// shown and who may call what is the core's business.
class WebView {
public:
    virtual ~WebView() = default;
    // On the window's thread only.
    virtual void load_url(const std::string& url) = 0;
    // Shows `html` as a document whose address is builtin_address().
    virtual void load_html(const std::string& html) = 0;
    // From any thread: `fn` runs on the window's thread, at once when called there.
    virtual void run_on_window_thread(std::function<void()> fn) = 0;
    // From any thread: `fn` runs on the window's thread after `delay_ms`, never
    // before the caller (or the engine's event it is in) has returned.
    virtual void run_later(int delay_ms, std::function<void()> fn) = 0;
    // On the window's thread: asks the user `question` in a box of the window's
    // with a yes and a no button and `title` as its caption, once the engine's
    // current event has returned; `answer` gets false for no and true
    // otherwise (a box closed without an answer, or one that cannot be
    // shown), on the window's thread. Not called when the window is gone first.
    virtual void ask(const std::string& title, const std::string& question, std::function<void(bool)> answer) = 0;
    // On the window's thread: shows `text` in the window in place of the page,
    // for good (the engine is gone).
    virtual void show_failure(const std::string& text) = 0;
    // From any thread; carried to the window's thread.
    virtual void show() = 0;
    virtual void restore() = 0;  // from minimised, brought to the front and focused
    virtual void minimize() = 0;
    virtual void hide() = 0;
    virtual void destroy() = 0;
    // Runs the event loop on the thread that created the view; `after` starts on
    // a background thread once the loop runs. Returns when the window is gone.
    virtual void run(std::function<void()> after) = 0;
};

// Why the window could not be had, or lost its engine; the core words it.
enum class WindowFailure {
    no_display,
    not_created,
    bridge_not_connected,
    wrong_thread,
    no_runtime,       // the web engine the window needs is not installed on this PC
    engine_failed,    // it is installed but would not start
    runtime_too_old,  // it is installed, but older than the one the window needs
    no_data_folder,   // the folder for the engine's browsing data cannot be had
};

struct WindowError : std::runtime_error {
    explicit WindowError(WindowFailure k) : std::runtime_error("window failure"), kind(k) {}
    WindowFailure kind;
};

// The address under which a page given as HTML text is shown: one that nothing
// can be loaded from, so a document there is always one the core handed over.
std::string builtin_address();

// Creates the window and its view (not yet running the loop), reporting to
// `client`. Throws WindowError.
std::shared_ptr<WebView> create_web_view(const WebViewSettings& settings, std::shared_ptr<WebViewClient> client);

// Opens an http(s) address in the user's own browser, not waited for; false
// when it could not be handed over.
bool open_in_browser(const std::string& url);

// The origin of an address as the engine's own URL parser sees it
// (scheme://host[:port], lower case); "" when the address has none.
std::string url_origin(const std::string& url);

struct TrayItem {
    std::string label;
    std::function<void()> action;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual void stop() = 0;
    // Whether something on the desktop shows the icon now (a desktop may have no
    // notification area at all). On the window's thread.
    virtual bool shown() = 0;
};

// A notification-area icon: id, tooltip, the program's icon file (shown as the
// backend can without decoding it on the window's thread: an image of it
// installed beside it, or its name in the icon theme; otherwise a plain image of
// `fallback_rgb`), menu; the first item is the default. nullptr when no tray is
// available here. Called off the window's thread, it does its file work there.
std::unique_ptr<Tray> create_tray(const std::string& id, const std::string& tooltip,
                                  const std::string& icon_path, unsigned fallback_rgb,
                                  std::vector<TrayItem> items);

// Makes this the only desktop app of the user's session. When one runs already,
// it is asked to come forward and false is returned; `on_second_start` runs (on
// the window's thread, once its loop runs) each time a later start asks. True,
// and no uniqueness, where the session offers no way to tell. On Windows the
// one that claims it also ends at once when the installer asks every running
// desktop app to (it replaces the program's files; "Global\<id>.quit").
bool claim_single_instance(const std::string& id, std::function<void()> on_second_start);

// Ends the process at once with `status`, without clean-up.
[[noreturn]] void quit_now(int status);

}  // namespace sv_platform

template <>
struct std::is_error_code_enum<sv_platform::FileError> : std::true_type {};
