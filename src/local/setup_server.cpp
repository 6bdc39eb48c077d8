// Server PC set-up: configuration, key file, the clinic and its owner account in
// the local store, and the agent settings pointing at the new local server.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "component.hpp"
#include "errors.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "sv_text.hpp"
#include "texts.hpp"

namespace sv_setup {
namespace {

bool ascii_alnum(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

json refused(const std::string& msg) { return json{{"ok", false}, {"msg", msg}}; }

void put_env(const char* name, const std::string& value) {
    // The store reads these from this process when it is first used.
    if (!sv_platform::set_env(name, value))
        throw sv_app::WriteError(std::string("환경 변수 ") + name + " 를 설정하지 못했습니다");
}

}  // namespace

namespace detail {

void write_server_config(const std::string& base, const std::string& code, const std::string& name,
                         long long port, bool lan, const std::string& central) {
    json cfg = json::object();
    cfg["clinic_code"] = code;
    cfg["clinic_name"] = name;
    cfg["port"] = port;
    cfg["lan"] = lan;
    cfg["central_url"] = central;
    sv_app::write_json(sv_app::join(base, sv_app::names::SERVER_CONFIG), cfg);
}

void export_store_environment(const std::string& base, const std::string& code,
                              const std::string& central) {
    const std::string data = sv_app::join(base, sv_app::names::SERVER_DATA_DIR);
    put_env("SV_CLINIC_CODE", code);
    put_env("SV_CENTRAL_URL", central);
    put_env("SV_TRUST_PROXY", "0");
    put_env("DENTWEB_DATA_DIR", data);
    put_env("SV_DATA_DIR", data);
    put_env("DENTWEB_HIDE_MOCK", "1");
}

std::string server_key_text() {
    std::string bytes;
    try {
        bytes = sv_platform::random_bytes(48);
    } catch (const std::system_error&) {
        throw std::runtime_error(sv_app::texts::NO_SECURE_RANDOM);
    }
    return "-----BEGIN PRIVATE KEY-----\r\n" + sv_platform::base64url_nopad(bytes) +
           "\r\n-----END PRIVATE KEY-----\r\n";
}

bool ensure_server_key(const std::string& base) {
    const std::string dir = sv_app::join(base, sv_app::names::SECRETS_DIR);
    std::error_code ec;
    std::filesystem::create_directory(sv_platform::fs_path(dir), ec);  // only this one level
    if (ec) throw sv_app::WriteError(dir + " 폴더를 만들지 못했습니다: " + sv_app::reason(ec));
    const std::string key = sv_app::join(dir, sv_app::names::SERVER_KEY);
    // The stored DentWeb login details are encrypted with this key: never replace it.
    if (std::filesystem::exists(sv_platform::fs_path(key), ec)) return false;
    if (ec) throw sv_app::WriteError(key + " 파일을 확인하지 못했습니다: " + sv_app::reason(ec));
    try {
        sv_platform::write_file_atomic(key, server_key_text(), sv_platform::FileKind::secret);
    } catch (const std::system_error& e) {
        throw sv_app::WriteError(key + " 파일을 쓰지 못했습니다: " + sv_app::reason(e.code()));
    }
    return true;
}

json setup_server(const std::string& code_in, const std::string& name_in, const std::string& uid_in,
                  const std::string& pw, long long port, bool lan, const std::string& central_in,
                  const std::string& base_in, const StoreSource& store) {
    const std::string base = base_in.empty() ? sv_app::paths().base : base_in;
    // Upper-casing comes first, so the check sees the code as it will be stored.
    const std::string code = sv_text::upper(sv_text::trim(code_in));
    const std::string name = sv_text::trim(name_in);
    const std::string uid = sv_text::trim(uid_in.empty() ? std::string("admin") : uid_in);

    if (!ascii_alnum(code)) return refused("병원코드는 영문·숫자만");
    if (name.empty()) return refused("병원명을 넣어 주세요");
    if (sv_text::length(pw) < 8) return refused("비밀번호는 8자 이상");

    const std::string central = sv_text::rstrip_slashes(central_in);
    write_server_config(base, code, name, port, lan, central);
    export_store_environment(base, code, central);
    ensure_server_key(base);

    sv_app::Component& s = store();
    s.register_clinic(code, name, "");
    const std::string key = s.clinic_api_key(code);

    const std::string scope = s.master_scope();
    try {
        std::string ignored;
        // An existing account stays as it is, with its old password.
        (void)s.user_create(scope, uid, pw, sv_app::names::OWNER_DISPLAY_NAME, true, ignored);
    } catch (const std::exception&) {
        // The owner account never fails the set-up.
    }

    const std::string local = local_address(lan, port);
    sv_app::rewrite_agent_settings(sv_app::join(base, sv_app::names::AGENT_SETTINGS),
                                   {{"clinic_code", code},
                                    {"clinic_name", name},
                                    {"central_url", local},
                                    {"central_key", key},
                                    {"send_full_report", true}},
                                   {"client_only"});
    return json{{"ok", true}, {"msg", "서버 PC 설정이 끝났습니다"}, {"url", local}};
}

}  // namespace detail

json setup_server(const std::string& code, const std::string& name, const std::string& uid,
                  const std::string& pw, long long port, bool lan, const std::string& central,
                  const std::string& base) {
    return detail::setup_server(code, name, uid, pw, port, lan, central, base,
                                []() -> sv_app::Component& { return sv_app::component(); });
}

std::string lan_ip() { return sv_platform::lan_ip(); }

}  // namespace sv_setup
