#include "bridge.hpp"

#include <initializer_list>
#include <string_view>
#include <system_error>

#include "admin.hpp"
#include "elevation.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "probe.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "sv_config.hpp"
#include "sv_text.hpp"
#include "texts.hpp"
#include "thread.hpp"

namespace sv::core {

std::string Api::url() const {
    std::lock_guard<std::mutex> lock(mu_);
    return url_;
}

void Api::set_url(const std::string& u) {
    std::lock_guard<std::mutex> lock(mu_);
    url_ = u;
}

json Api::change(const std::string& method, const json& f) {
    // Here when this process may change the installation; else in a process of
    // ours that has the rights, asked for once through the system's prompt.
    if (services.may_change_installation())
        return change_installation(method, f, paths().base, sv::config::settings().CENTRAL_URL);
    return services.change_elevated(method, f);
}

json Api::setup_server(const json& f) {
    // Refused before anything is asked for.
    const auto port = page_port(f);
    if (!port) return json{{"ok", false}, {"msg", texts::PORT_NOT_NUMBER}};
    json r = change("setup_server", f);
    if (r.value("ok", false)) {
        set_url("http://127.0.0.1:" + std::to_string(*port));
        services.kick_service();
    }
    return r;
}

json Api::setup_client(const json& f) {
    json r = change("setup_client", f);
    if (r.value("ok", false)) set_url(r.value("url", ""));
    return r;
}

json Api::finish() {
    std::string address = url();
    if (address.empty()) address = server_url();
    if (services.wait_healthy(address, finish_wait_secs) && window) {
        window->open(address + names::LOGIN_PATH);
        return json{{"ok", true}, {"msg", texts::CONNECTED}};
    }
    return json{{"ok", false}, {"msg", texts::server_not_answering(address)}};
}

json Api::retry() {
    const std::string address = server_url();
    if (services.healthy(address) && window) {
        window->open(address + names::LOGIN_PATH);
        return json{{"ok", true}};
    }
    return json{{"ok", false}};
}

json Api::start_service_admin() {
    // One prompt at a time: it stays open until the user answers it.
    auto open = prompt_open_;
    if (open->exchange(true)) return json{{"ok", false}, {"msg", texts::PROMPT_OPEN}};
    if (auto err = services.start_service_elevated([open] { open->store(false); })) {
        open->store(false);
        return json{{"ok", false}, {"msg", *err}};
    }
    return json{{"ok", true}};
}

json Api::agent_setup() {
    const std::string& exe = paths().agent_exe;
    if (!file_exists(exe)) return json{{"ok", false}, {"msg", texts::program_missing(sv::config::settings().AGENT_EXE)}};
    // The agent's set-up changes the installation (its settings) too.
    if (!services.may_change_installation()) {
        const auto o = services.start_in_console_elevated({exe, "--setup"}, paths().base);
        if (o.end == sv::platform::ElevatedEnd::declined) return json{{"ok", false}, {"msg", texts::RIGHTS_DECLINED}};
        if (o.end != sv::platform::ElevatedEnd::done)
            throw DesktopError(
                texts::program_not_started(sv::config::settings().AGENT_EXE, texts::file_reason(o.error)));
        return json{{"ok", true}};
    }
    if (const auto failure = services.start_in_console({exe, "--setup"}, paths().base))
        throw DesktopError(
            texts::program_not_started(sv::config::settings().AGENT_EXE, texts::process_failure(*failure)));
    return json{{"ok", true}};
}

namespace {

// Documents as a set, so the table can say in one word who may call.
constexpr unsigned documents(std::initializer_list<Document> list) {
    unsigned set = 0;
    for (const Document d : list) set |= 1u << static_cast<unsigned>(d);
    return set;
}

// The bridge in one table: what pages can call, what runs, and which
// documents may ask. The page-side script is made from the names. The set-up
// methods belong to the set-up page (finish too, to move to the dashboard
// after a set-up), the nudges to the waiting page; the dashboard needs only
// the agent's set-up, the switch to the dashboard and a retry. Nothing is
// granted to any other document or to a frame.
struct Method {
    std::string_view name;
    json (*run)(Api&, const json&);
    unsigned callers;
};

constexpr Method METHODS[] = {
    {"setup_server", [](Api& a, const json& f) { return a.setup_server(f); }, documents({Document::setup_page})},
    {"setup_client", [](Api& a, const json& f) { return a.setup_client(f); }, documents({Document::setup_page})},
    {"finish", [](Api& a, const json&) { return a.finish(); },
     documents({Document::setup_page, Document::server_page})},
    {"retry", [](Api& a, const json&) { return a.retry(); }, documents({Document::wait_page, Document::server_page})},
    {"start_service_admin", [](Api& a, const json&) { return a.start_service_admin(); },
     documents({Document::wait_page})},
    {"agent_setup", [](Api& a, const json&) { return a.agent_setup(); }, documents({Document::server_page})},
};

const Method* method_named(std::string_view name) {
    for (const auto& m : METHODS)
        if (m.name == name) return &m;
    return nullptr;
}

// The values of a call's arguments that are secrets by their name (the set-up
// page's "pw"), to be masked in what the log keeps of a failed call.
std::vector<std::string> secrets_of(const json& arg) {
    std::vector<std::string> out;
    for (const auto& [key, value] : arg.items()) {
        if (!value.is_string()) continue;
        const std::string k = sv::text::lower(key);
        for (const char* word : {"pw", "pass", "key", "token", "secret", "cookie"})
            if (k.find(word) != std::string::npos) {
                out.push_back(value.get<std::string>());
                break;
            }
    }
    return out;
}

}  // namespace

json Api::call(const std::string& method, const json& arg) {
    if (const Method* m = method_named(method)) return m->run(*this, arg);
    throw InputError(texts::unknown_method(method));
}

std::vector<std::string> Api::method_names() {
    std::vector<std::string> names;
    for (const auto& m : METHODS) names.emplace_back(m.name);
    return names;
}

bool Api::may_call(Document document, const std::string& method) {
    const Method* m = method_named(method);
    return m && (m->callers & documents({document})) != 0;
}

Document Api::document_of(const BridgeCall& c) {
    if (c.page != Document::other) return c.page;
    return is_server_page(c.page_url) ? Document::server_page : Document::other;
}

bool Api::is_server_page(const std::string& page_url) {
    const std::string page = origin_of(page_url);
    if (page.empty()) return false;
    std::string server = url();
    if (server.empty()) {
        try {
            server = server_url();
        } catch (const std::exception&) {
            return false;
        }
    }
    const std::string own = origin_of(server);
    return !own.empty() && page == own;
}

void Api::handle(BridgeCall c, std::shared_ptr<BridgeReply> reply) {
    if (!method_named(c.method)) {
        reply->reject(texts::unknown_method(c.method));
        return;
    }
    if (!may_call(document_of(c), c.method)) {
        reply->reject(texts::NOT_ALLOWED_HERE);
        return;
    }
    // One call of each method at a time: a page (or a script in it) calling in a
    // loop gets a refusal, not a thread per call.
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_.insert(c.method).second) {
            reply->reject(texts::ALREADY_RUNNING);
            return;
        }
    }
    const std::string name = c.method;
    auto done = [this, method = c.method] {
        std::lock_guard<std::mutex> lock(mu_);
        running_.erase(method);
    };
    json arg = parse_json_text(c.arg_json.empty() ? "{}" : c.arg_json);
    if (!arg.is_object()) arg = json::object();
    // Each call on its own thread: finish may wait two minutes, and the page stays usable.
    try {
        sv::platform::run_detached([this, done, method = std::move(c.method), arg = std::move(arg), reply] {
            try {
                json r = call(method, arg);
                done();
                reply->resolve(r.dump(-1, ' ', false, json::error_handler_t::replace));
            } catch (const std::exception& e) {
                done();
                log::note_caught("bridge: " + method, secrets_of(arg));
                reply->reject(e.what());
            } catch (...) {
                done();
                log::note_caught("bridge: " + method);
                reply->reject(texts::UNKNOWN_ERROR);
            }
        });
    } catch (const std::system_error&) {
        done();
        log::note_caught("bridge: no thread for " + name);
        reply->reject(texts::ALREADY_RUNNING);
    }
}

}  // namespace sv::core
