#include "api.hpp"

#include <thread>

#include "errors.hpp"
#include "paths.hpp"
#include "probe.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "sv_config.hpp"
#include "sv_text.hpp"

namespace sv_app {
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

}  // namespace

std::string origin_of(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return "";
    std::string scheme = sv_text::lower(url.substr(0, sep));
    std::string rest = url.substr(sep + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority, port;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return "";
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return "";
            port = authority.substr(close + 2);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return "";
    if (port.empty()) {
        if (scheme == "http") port = "80";
        else if (scheme == "https") port = "443";
    } else {
        auto n = sv_text::parse_int(port);
        if (!n || port.find_first_not_of("0123456789") != std::string::npos) return "";
        port = std::to_string(*n);
    }
    return scheme + "://" + sv_text::lower(host) + ":" + port;
}

std::string Api::url() const {
    std::lock_guard<std::mutex> lock(mu_);
    return url_;
}

void Api::set_url(const std::string& u) {
    std::lock_guard<std::mutex> lock(mu_);
    url_ = u;
}

json Api::setup_server(const json& f) {
    const std::string port_text = member(f, "port");
    long long port = 8100;
    if (!port_text.empty()) {
        auto n = sv_text::parse_int(port_text);
        if (!n) return json{{"ok", false}, {"msg", "포트는 숫자여야 합니다"}};
        port = *n;
    }
    std::string lan_text = member(f, "lan");
    if (lan_text.empty()) lan_text = "예";
    lan_text = sv_text::lower(sv_text::trim(lan_text));
    const bool lan = !(sv_text::starts_with(lan_text, "n") || sv_text::starts_with(lan_text, "아니"));
    std::string uid = member(f, "uid");
    if (uid.empty()) uid = "admin";

    json r = sv_setup::setup_server(member(f, "code"), member(f, "name"), uid, member(f, "pw"), port, lan,
                                    sv_config::settings().CENTRAL_URL, paths().BASE);
    if (r.value("ok", false)) {
        set_url("http://127.0.0.1:" + std::to_string(port));
        kick_service();
    }
    return r;
}

json Api::setup_client(const json& f) {
    json r = sv_setup::setup_client(member(f, "server"), member(f, "code"), paths().BASE, false);
    if (r.value("ok", false)) set_url(r.value("url", ""));
    return r;
}

json Api::finish() {
    std::string address = url();
    if (address.empty()) address = server_url();
    if (wait_healthy(address, finish_wait_secs) && window) {
        window->open(address + "/admin/login");
        return json{{"ok", true}, {"msg", "연결됨"}};
    }
    return json{{"ok", false},
                {"msg", "서버가 아직 응답하지 않습니다 — 서버 PC 를 다시 시작하거나 벨로크에 문의하세요(" + address + ")"}};
}

json Api::retry() {
    const std::string address = server_url();
    if (healthy(address) && window) {
        window->open(address + "/admin/login");
        return json{{"ok", true}};
    }
    return json{{"ok", false}};
}

json Api::start_service_admin() {
    if (auto err = start_service_elevated()) return json{{"ok", false}, {"msg", *err}};
    return json{{"ok", true}};
}

json Api::agent_setup() {
    const std::string& exe = paths().AGENT_EXE;
    if (!file_exists(exe)) return json{{"ok", false}, {"msg", sv_config::settings().AGENT_EXE + " 가 없습니다"}};
    if (auto err = sv_platform::start_in_console({exe, "--setup"}, paths().BASE))
        throw DesktopError(sv_config::settings().AGENT_EXE + " 를 시작하지 못했습니다: " + *err);
    return json{{"ok", true}};
}

json Api::call(const std::string& method, const json& arg) {
    if (method == "setup_server") return setup_server(arg);
    if (method == "setup_client") return setup_client(arg);
    if (method == "finish") return finish();
    if (method == "retry") return retry();
    if (method == "start_service_admin") return start_service_admin();
    if (method == "agent_setup") return agent_setup();
    throw InputError("알 수 없는 요청입니다: " + method);
}

bool Api::trusted(const std::string& page_url) {
    if (page_url == sv_platform::BUILTIN_BASE) return true;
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

void Api::handle(sv_platform::BridgeCall c, std::shared_ptr<sv_platform::BridgeReply> reply) {
    if (!trusted(c.page_url)) {
        reply->reject("이 화면에서는 사용할 수 없습니다");
        return;
    }
    json arg = parse_json_text(c.arg_json.empty() ? "{}" : c.arg_json);
    if (!arg.is_object()) arg = json::object();
    // Each call on its own thread: finish may wait two minutes, and the page stays usable.
    std::thread([this, method = std::move(c.method), arg = std::move(arg), reply = std::move(reply)] {
        try {
            reply->resolve(call(method, arg).dump(-1, ' ', false, json::error_handler_t::replace));
        } catch (const std::exception& e) {
            reply->reject(e.what());
        } catch (...) {
            reply->reject("알 수 없는 오류");
        }
    }).detach();
}

}  // namespace sv_app
