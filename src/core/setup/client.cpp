// Client PC set-up: complete and check the server PC's address, mark this PC as
// a client in the agent settings, and the desktop shortcut to the dashboard.
#include <system_error>

#include "errors.hpp"
#include "http.hpp"
#include "lock.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "setup.hpp"
#include "shortcut.hpp"
#include "state.hpp"
#include "sv_text.hpp"
#include "texts.hpp"

namespace sv_setup {
namespace {

Result refused(const std::string& msg) { return Result{.ok = false, .msg = msg}; }

}  // namespace

namespace detail {

std::string check_failure_name(const sv_platform::HttpOutcome& got) {
    return got.status > 0 ? "HTTP " + std::to_string(got.status) : sv_app::texts::http_failure(got.failure);
}

std::string complete_server_address(const std::string& typed) {
    std::string addr = sv_text::rstrip_slashes(sv_text::trim(typed));
    if (addr.empty()) return addr;
    if (!sv_text::starts_with(addr, "http")) addr = "http://" + addr;
    const auto slashes = addr.find("//");
    if (slashes == std::string::npos)
        throw sv_app::InputError("서버 PC 주소를 알아볼 수 없습니다: " + addr +
                                 " (예: http://192.168.0.10:8100)");
    // Only the part after "//" is searched, so an address with a path gets the port after the path.
    if (addr.find(':', slashes + 2) == std::string::npos) {
        addr += ':';
        addr += std::to_string(sv_app::names::DEFAULT_PORT);
    }
    return addr;
}

}  // namespace detail

std::string shortcut(const std::string& name, const std::string& url) {
    // Where it goes and in what form is the desktop's own convention.
    try {
        return sv_platform::write_desktop_shortcut(name, url);
    } catch (const sv_platform::ShortcutError& e) {
        if (e.step == sv_platform::ShortcutStep::folder)
            throw sv_app::WriteError(e.path + " 폴더를 만들지 못했습니다: " + sv_app::reason(e.code()));
        throw sv_app::WriteError(e.path + " 파일을 쓰지 못했습니다: " + sv_app::reason(e.code()));
    }
}

Result setup_client(const std::string& server, const std::string& code, const std::string& base_in,
                    bool make_shortcut) {
    const std::string base = base_in.empty() ? sv_app::paths().base : base_in;
    const std::string addr = detail::complete_server_address(server);
    if (addr.empty()) return refused("서버 PC 주소를 넣어 주세요");

    const sv_platform::HttpOutcome got = sv_platform::http_get(addr + sv_app::names::HEALTH_PATH, 8);
    if (got.status != 200) {
        if (got.status >= 201 && got.status <= 299)
            return refused("서버가 " + std::to_string(got.status) + " 를 돌려줬습니다");
        return refused("서버에 연결되지 않습니다(" + detail::check_failure_name(got) +
                       ") — 서버 PC 가 켜져 있고 같은 네트워크인지, 방화벽 8100 이 열렸는지 확인하세요");
    }

    const sv_platform::InstallationLock lock = detail::lock_for_setup(base);
    if (!lock) return refused(sv_app::texts::SETUP_BUSY);
    const std::string acfg = sv_app::join(base, sv_app::names::AGENT_SETTINGS);
    detail::check_agent_settings(acfg);

    // The shortcut last: its old content (a shortcut of the same name) cannot be
    // kept, so the agent settings are what is put back when it fails.
    std::string path;
    detail::replace_all_or_none({acfg}, [&] {
        sv_app::rewrite_agent_settings(acfg, {{"clinic_code", sv_text::upper(sv_text::trim(code))},
                                              {"central_url", addr},
                                              {"client_only", true}});
        if (make_shortcut) path = shortcut(sv_app::names::SHORTCUT, addr + sv_app::names::LOGIN_PATH);
    });
    return Result{.ok = true, .msg = "서버 연결 OK", .url = addr, .shortcut = path};
}

}  // namespace sv_setup
