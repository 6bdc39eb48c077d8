// The console set-up wizard ("--setup" and selvarin_setup): the same jobs as the
// set-up page, asked one question at a time, with a line printed per step.
#include <cstdio>
#include <exception>
#include <string>

#include "component.hpp"
#include "console.hpp"
#include "errors.hpp"
#include "http.hpp"
#include "lock.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "sv_config.hpp"
#include "sv_text.hpp"
#include "task.hpp"
#include "texts.hpp"

namespace sv::core::setup {
namespace {

void out(const std::string& raw) {
    // Bytes that are not UTF-8 show as U+FFFD; prompts and progress show at once.
    sv::platform::write_stdout(sv::text::valid_utf8(raw));
}

void say(const std::string& line) { out(line + "\n"); }

bool answers_yes(const std::string& answer) { return sv::text::starts_with(sv::text::lower(answer), "y"); }

// The installation lock, or the error that another set-up holds it.
sv::platform::InstallationLock hold_installation(const std::string& base) {
    sv::platform::InstallationLock lock = detail::lock_for_setup(base);
    if (!lock) throw sv::core::WriteError(sv::core::texts::SETUP_BUSY);
    return lock;
}

}  // namespace

std::string ask(const std::string& label, const std::string& def, bool secret) {
    out(def.empty() ? label + ": " : label + " [" + def + "]: ");
    const bool hidden = secret && sv::platform::stdin_is_terminal();
    auto line = sv::platform::read_line(hidden);
    if (!line) {
        out("\n");  // ends the prompt's line before the error is shown
        if (sv::platform::ending_requested()) throw sv::core::InputError(sv::core::texts::SETUP_INTERRUPTED);
        throw sv::core::InputError(sv::core::texts::INPUT_ENDED);
    }
    return sv::text::trim(line->empty() ? def : *line);
}

// The server branch differs from the set-up screen's on purpose, for installs
// by hand and by script: the central address is kept as answered (the built-in
// one as default), code and name are not checked, a port that is not a number
// ends it, LAN sharing needs a "y", the password is asked after the clinic is
// registered, client_only stays, and the task is not nudged (the last line names
// the service step). The set-up itself is the screen's, run_server_setup, with
// the late questions as its callback and a line printed per step.
//
// The questions before it write nothing: the end of the input or Ctrl-C there
// leaves the files as they were; at the owner's questions, which come after the
// files are written and the clinic registered, the set-up puts them back.
int main(const std::string& base) {
    say(sv::core::texts::WIZARD_TITLE);
    // Held from the first question, so that a second set-up is told at once,
    // not after all its answers.
    const sv::platform::InstallationLock lock = hold_installation(base);
    const std::string kind = ask(sv::core::texts::ASK_KIND, "1");
    if (sv::text::starts_with(kind, "2")) return client_main(base);

    detail::ServerAnswers answers;
    // The built-in address, not CENTRAL_URL: the answer is what counts here.
    answers.central = ask(sv::core::texts::ASK_CENTRAL, sv::config::DEFAULT_CENTRAL_URL);
    answers.code = sv::text::upper(ask(sv::core::texts::ASK_CODE));
    answers.name = ask(sv::core::texts::ASK_NAME);
    const std::string port_text = ask(sv::core::texts::ASK_PORT, std::to_string(sv::core::names::DEFAULT_PORT));
    if (!port_text.empty()) {
        const auto n = sv::text::parse_int(port_text);
        if (!n) throw sv::core::InputError(std::string(sv::core::texts::PORT_NOT_NUMBER) + ": " + port_text);
        if (!detail::usable_port(*n)) throw sv::core::InputError(std::string(sv::core::texts::PORT_RANGE) + ": " + port_text);
        answers.port = *n;
    }
    answers.lan = answers_yes(ask(sv::core::texts::ASK_LAN, "y"));
    answers.drop_client_only = false;

    detail::ServerSetupSteps steps;
    steps.done = [](detail::ServerStep step) {
        switch (step) {
            case detail::ServerStep::key_created: say(sv::core::texts::KEY_CREATED); break;
            case detail::ServerStep::clinic_registered: say(sv::core::texts::CLINIC_REGISTERED); break;
            case detail::ServerStep::owner_created: say(sv::core::texts::OWNER_CREATED); break;
        }
    };
    steps.owner = [] {
        say(sv::core::texts::OWNER_INTRO);
        detail::OwnerAccount owner;
        owner.uid = ask(sv::core::texts::ASK_UID, sv::core::names::DEFAULT_OWNER_ID);
        owner.pw = ask(sv::core::texts::ask_password(), "", true);
        while (sv::text::length(owner.pw) < sv::core::names::MIN_PASSWORD_LENGTH) {
            say(sv::core::texts::password_too_short_wizard());
            owner.pw = ask(sv::core::texts::ask_password(), "", true);
        }
        return owner;
    };
    steps.owner_kept = [](const std::string& line) { say(line); };
    const std::string local = detail::run_server_setup(
        base, answers, steps, []() -> sv::core::Component& { return sv::core::component(); }, lock);

    say(sv::core::texts::agent_settings_done(local));
    say("");
    say(sv::core::texts::server_wizard_done(sv::platform::service_install_step(), local + sv::core::names::LOGIN_PATH));
    return 0;
}

// Differs from setup_client on purpose: an empty address is not refused, no port
// is added, a failed health check asks whether to go on instead of refusing, and
// the desktop shortcut is always written. The shortcut, the failure's short name,
// the agent settings' rewrite, the lock and the all-or-nothing replacement are
// shared with it. The caller holds the installation's lock, as main does.
int client_main(const std::string& base) {
    say(sv::core::texts::CLIENT_TITLE);
    // The server PC's agent settings point its agent at its own server: made a
    // client's, the agent would send elsewhere. Only on a clear yes.
    if (sv::core::file_exists(sv::core::join(base, sv::core::names::SERVER_CONFIG)) &&
        !answers_yes(ask(sv::core::texts::CLIENT_ON_SERVER_PC, "n")))
        return 2;
    std::string addr = sv::text::rstrip_slashes(ask(sv::core::texts::ASK_SERVER_ADDRESS));
    if (!sv::text::starts_with(addr, "http")) addr = "http://" + addr;

    const sv::platform::HttpOutcome got =
        sv::platform::http_get(addr + sv::core::names::HEALTH_PATH, sv::core::names::SERVER_CHECK_SECS);
    if (got.status != 200) {
        // A 2xx other than 200 is not the server's health answer either: the
        // steps below need a server that answers, so the user decides as for a failure.
        say(sv::core::texts::server_unreachable_wizard(detail::check_failure_name(got),
                                                     sv::platform::service_install_step()));
        if (!answers_yes(ask(sv::core::texts::ASK_GO_ON, "n"))) return 2;
    }

    const std::string code = sv::text::upper(ask(sv::core::texts::ASK_CLIENT_CODE));
    const std::string acfg = sv::core::join(base, sv::core::names::AGENT_SETTINGS);
    detail::check_agent_settings(acfg);
    // The agent settings before the shortcut, whose old content cannot be kept:
    // they are put back when the shortcut cannot be written. The lines keep their order.
    std::string path;
    detail::replace_all_or_none({acfg}, [&] {
        sv::core::rewrite_agent_settings(acfg, {{"clinic_code", code}, {"central_url", addr}, {"client_only", true}});
        path = shortcut(sv::core::names::SHORTCUT, addr + sv::core::names::LOGIN_PATH);
    });
    say(sv::core::texts::shortcut_done(path));
    say(sv::core::texts::client_settings_done(addr));
    say(sv::core::texts::CLIENT_WIZARD_DONE);
    return 0;
}

int run_wizard(const std::string& base) {
    sv::platform::console_utf8();
    try {
        return main(base);
    } catch (const std::exception& e) {
        std::string msg = sv::text::valid_utf8(e.what());
        // One line, whatever the message holds.
        for (char& c : msg)
            if (c == '\n' || c == '\r') c = ' ';
        sv::platform::write_stderr(sv::core::texts::setup_error(msg) + "\n");
        return 1;
    } catch (...) {
        sv::platform::write_stderr(sv::core::texts::setup_error(sv::core::texts::UNKNOWN_ERROR) + "\n");
        return 1;
    }
}

}  // namespace sv::core::setup
