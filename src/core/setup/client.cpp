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

namespace sv::core::setup {
namespace {

Result refused(const std::string& msg) { return Result{.ok = false, .msg = msg}; }

}  // namespace

namespace detail {

std::string check_failure_name(const sv::platform::HttpOutcome& got) {
    return got.status > 0 ? "HTTP " + std::to_string(got.status) : sv::core::texts::http_failure(got.failure);
}

std::string complete_server_address(const std::string& typed) {
    std::string addr = sv::text::rstrip_slashes(sv::text::trim(typed));
    if (addr.empty()) return addr;
    if (!sv::text::starts_with(addr, "http")) addr = "http://" + addr;
    const auto slashes = addr.find("//");
    if (slashes == std::string::npos) throw sv::core::InputError(sv::core::texts::unreadable_server_address(addr));
    // Only the part after "//" is searched, so an address with a path gets the port after the path.
    if (addr.find(':', slashes + 2) == std::string::npos) {
        addr += ':';
        addr += std::to_string(sv::core::names::DEFAULT_PORT);
    }
    return addr;
}

}  // namespace detail

std::string shortcut(const std::string& name, const std::string& url) {
    // Where it goes and in what form is the desktop's own convention.
    try {
        return sv::platform::write_desktop_shortcut(name, url);
    } catch (const sv::platform::ShortcutError& e) {
        if (e.step == sv::platform::ShortcutStep::folder)
            throw sv::core::WriteError(sv::core::texts::folder_not_made(e.path, e.code()));
        throw sv::core::WriteError(sv::core::texts::file_not_written(e.path, e.code()));
    }
}

Result setup_client(const std::string& server, const std::string& code, const std::string& base_in,
                    bool make_shortcut) {
    const std::string base = base_in.empty() ? sv::core::paths().base : base_in;
    const std::string addr = detail::complete_server_address(server);
    if (addr.empty()) return refused(sv::core::texts::NO_SERVER_ADDRESS);

    const sv::platform::HttpOutcome got =
        sv::platform::http_get(addr + sv::core::names::HEALTH_PATH, sv::core::names::SERVER_CHECK_SECS);
    if (got.status != 200) {
        if (got.status >= 201 && got.status <= 299) return refused(sv::core::texts::server_answered(got.status));
        return refused(sv::core::texts::server_unreachable(detail::check_failure_name(got)));
    }

    const sv::platform::InstallationLock lock = detail::lock_for_setup(base);
    if (!lock) return refused(sv::core::texts::SETUP_BUSY);
    const std::string acfg = sv::core::join(base, sv::core::names::AGENT_SETTINGS);
    detail::check_agent_settings(acfg);

    // The shortcut last: its old content (a shortcut of the same name) cannot be
    // kept, so the agent settings are what is put back when it fails.
    std::string path;
    detail::replace_all_or_none({acfg}, [&] {
        sv::core::rewrite_agent_settings(acfg, {{"clinic_code", sv::text::upper(sv::text::trim(code))},
                                              {"central_url", addr},
                                              {"client_only", true}});
        if (make_shortcut) path = shortcut(sv::core::names::SHORTCUT, addr + sv::core::names::LOGIN_PATH);
    });
    return Result{.ok = true, .msg = sv::core::texts::CLIENT_SETUP_DONE, .url = addr, .shortcut = path};
}

}  // namespace sv::core::setup
