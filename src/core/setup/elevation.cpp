#include "elevation.hpp"

#include <algorithm>
#include <exception>

#include "admin.hpp"
#include "console.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "sv_config.hpp"
#include "sv_text.hpp"
#include "texts.hpp"

namespace sv::core {
namespace {

// A member of a page's argument as text; "" when missing. Pages send text, but
// numbers and booleans from other scripts are taken by their JSON text.
std::string member(const json& f, const char* key) {
    if (!f.is_object() || !f.contains(key)) return "";
    const json& v = f.at(key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return sv::text::valid_utf8(text);
}

}  // namespace

json result_object(const sv::core::setup::Result& r) {
    json out = {{"ok", r.ok}, {"msg", r.msg}};
    if (r.url) out["url"] = *r.url;
    if (r.shortcut) out["shortcut"] = *r.shortcut;
    return out;
}

std::optional<long long> page_port(const json& f) {
    const std::string port_text = member(f, "port");
    if (port_text.empty()) return names::DEFAULT_PORT;
    return sv::text::parse_int(port_text);
}

json change_installation(const std::string& method, const json& f, const std::string& base,
                         const std::string& central) {
    if (method == "setup_server") {
        const auto port = page_port(f);
        if (!port) return json{{"ok", false}, {"msg", texts::PORT_NOT_NUMBER}};
        std::string lan_text = member(f, "lan");
        if (lan_text.empty()) lan_text = texts::LAN_DEFAULT;
        lan_text = sv::text::lower(sv::text::trim(lan_text));
        const bool lan = !(sv::text::starts_with(lan_text, "n") || sv::text::starts_with(lan_text, texts::LAN_NO));
        std::string uid = member(f, "uid");
        if (uid.empty()) uid = names::DEFAULT_OWNER_ID;
        return result_object(sv::core::setup::setup_server(member(f, "code"), member(f, "name"), uid, member(f, "pw"), *port,
                                                    lan, central, base));
    }
    if (method == "setup_client")
        return result_object(sv::core::setup::setup_client(member(f, "server"), member(f, "code"), base, false));
    throw InputError(texts::unknown_method(method));
}

json change_installation_elevated(const std::string& method, const json& arg) {
    // The folder and the central address as this process has them: the process
    // the prompt starts gets the user's own environment, not this one's.
    const json request = {{"method", method},
                          {"arg", arg},
                          {"base", paths().base},
                          {"central", sv::config::settings().CENTRAL_URL}};
    const sv::platform::ElevatedOutcome o = sv::platform::exchange_elevated(
        {"--setup", ELEVATED_REQUEST}, request.dump(-1, ' ', false, json::error_handler_t::replace),
        names::ELEVATED_ANSWER_SECS);
    if (o.end == sv::platform::ElevatedEnd::declined) return json{{"ok", false}, {"msg", texts::RIGHTS_DECLINED}};
    if (o.end != sv::platform::ElevatedEnd::done) throw DesktopError(texts::elevated_failure(o.error));
    const json answer = parse_json_text(o.answer);
    if (answer.is_object() && answer.contains("result") && answer.at("result").is_object()) return answer.at("result");
    if (answer.is_object() && answer.contains("error") && answer.at("error").is_string())
        throw DesktopError(answer.at("error").get<std::string>());
    throw DesktopError(texts::elevated_failure(std::make_error_code(std::errc::bad_message)));
}

int serve_elevated_request(const std::string& channel) {
    std::unique_ptr<sv::platform::ElevatedRequest> request;
    try {
        request = sv::platform::open_elevated_request(channel);
    } catch (const std::system_error& e) {
        sv::platform::write_stderr(texts::setup_error(texts::elevated_failure(e.code())) + "\n");
        return 1;
    }
    json answer;
    try {
        const json r = parse_json_text(request->request());
        if (!r.is_object() || !r.contains("method") || !r.at("method").is_string())
            throw InputError(texts::BAD_CALL);
        const std::string base = r.value("base", "");
        if (!sv::platform::may_change_installation()) {
            answer = {{"result", {{"ok", false}, {"msg", texts::RIGHTS_NOT_GIVEN}}}};
        } else if (base != paths().base) {
            // The store this process loads is its own folder's.
            throw ConfigError(texts::other_installation(base, paths().base));
        } else {
            answer = {{"result", change_installation(r.at("method").get<std::string>(), r.value("arg", json::object()),
                                                     base, r.value("central", ""))}};
        }
    } catch (const std::exception& e) {
        answer = {{"error", one_line(e.what())}};
    } catch (...) {
        log::note_caught("elevated set-up");
        answer = {{"error", texts::UNKNOWN_ERROR}};
    }
    try {
        request->answer(answer.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const std::system_error& e) {
        sv::platform::write_stderr(texts::setup_error(texts::elevated_failure(e.code())) + "\n");
        return 1;
    }
    return answer.contains("error") ? 1 : 0;
}

int run_wizard_with_rights(const std::vector<std::string>& args, const std::vector<std::string>& relaunch,
                           const std::function<int()>& wizard) {
    sv::platform::console_utf8();
    auto say = [](const std::string& line) { sv::platform::write_stdout(line + "\n"); };
    int status = 1;
    if (sv::platform::may_change_installation()) {
        status = wizard();
    } else if (std::find(args.begin(), args.end(), ASKED_FOR_RIGHTS) != args.end()) {
        // Started again with the prompt's rights, and still without them.
        say(std::string("! ") + texts::RIGHTS_NOT_GIVEN);
    } else if (!sv::platform::stdin_is_terminal()) {
        sv::platform::write_stderr(texts::setup_error(texts::RIGHTS_NEEDED) + "\n");
    } else {
        say(texts::ASKING_FOR_RIGHTS);
        std::vector<std::string> again = relaunch;
        again.push_back(ASKED_FOR_RIGHTS);
        const sv::platform::ElevatedOutcome o = sv::platform::run_elevated_in_console(again);
        if (o.end == sv::platform::ElevatedEnd::done) {
            say(texts::CONTINUED_WITH_RIGHTS);
            status = o.status;
        } else if (o.end == sv::platform::ElevatedEnd::declined) {
            say(std::string("! ") + texts::RIGHTS_DECLINED);
        } else {
            sv::platform::write_stderr(texts::setup_error(texts::elevated_failure(o.error)) + "\n");
        }
    }
    // A window that closes with this process would take its last line with it.
    if (sv::platform::console_closes_with_process()) {
        sv::platform::write_stdout(std::string("\n") + texts::PRESS_ENTER);
        (void)sv::platform::read_line(false);
    }
    return status;
}

}  // namespace sv::core
