// The C entry points. Nothing may cross this boundary but return values and
// text in the caller's buffers, so each one catches everything.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "server.hpp"
#include "store.hpp"
#include "sv_local_api.h"
#include "util.hpp"

using sv::local::put_text;

namespace {

// Runs `body`; any failure becomes the return value 1 with its message in `err`.
template <class F>
int guarded(char* err, std::size_t err_size, F&& body) noexcept {
    try {
        body();
        put_text(err, err_size, "");
        return 0;
    } catch (const std::exception& e) {
        put_text(err, err_size, e.what());
    } catch (...) {
        put_text(err, err_size, "로컬 서버 구성요소에서 알 수 없는 오류가 났습니다");
    }
    return 1;
}

std::string arg(const char* text, const char* what) {
    if (!text) throw sv::local::Failure(std::string(what) + " 값이 주어지지 않았습니다");
    return text;
}

}  // namespace

extern "C" {

SV_LOCAL_EXPORT int sv_local_abi_version(void) { return 1; }

SV_LOCAL_EXPORT int sv_local_main(void) {
    try {
        return sv::local::serve(sv::local::installation_folder());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "로컬 서버에서 알 수 없는 오류가 났습니다\n");
    }
    std::fflush(stderr);
    return 1;
}

SV_LOCAL_EXPORT int sv_local_set_base(const char* utf8_folder, char* err, size_t err_size) {
    return guarded(err, err_size,
                   [&] { sv::local::Store::instance().use_installation_folder(arg(utf8_folder, "설치 폴더")); });
}

SV_LOCAL_EXPORT int sv_storage_register_clinic(const char* code, const char* name, const char* extra, char* err,
                                               size_t err_size) {
    return guarded(err, err_size, [&] {
        sv::local::Store::instance().register_clinic(arg(code, "병원코드"), arg(name, "병원명"),
                                                    extra ? extra : "");
    });
}

SV_LOCAL_EXPORT int sv_storage_clinic_api_key(const char* code, char* key, size_t key_size, char* err,
                                              size_t err_size) {
    put_text(key, key_size, "");
    return guarded(err, err_size, [&] {
        const std::string value = sv::local::Store::instance().clinic_api_key(arg(code, "병원코드"));
        // A cut key would be a wrong key: refuse instead.
        if (!key || key_size < value.size() + 1) {
            throw sv::local::Failure("전송 키를 담을 자리가 모자랍니다 (" + std::to_string(value.size() + 1) +
                                    "바이트가 필요합니다)");
        }
        put_text(key, key_size, value);
    });
}

SV_LOCAL_EXPORT int sv_storage_user_create(const char* scope, const char* user_id, const char* password,
                                           const char* display_name, int is_admin, char* err, size_t err_size) {
    return guarded(err, err_size, [&] {
        sv::local::Store::instance().user_create(arg(scope, "범위"), arg(user_id, "아이디"),
                                                arg(password, "비밀번호"), display_name ? display_name : "",
                                                is_admin != 0);
    });
}

SV_LOCAL_EXPORT int sv_storage_user_exists(const char* scope, const char* user_id) {
    if (!scope || !user_id) return -1;
    try {
        return sv::local::Store::instance().user_exists(scope, user_id) ? 1 : 0;
    } catch (...) {
        return -1;  // the store could not be asked: no answer either way
    }
}

SV_LOCAL_EXPORT const char* sv_server_master_scope(void) { return sv::local::MASTER_SCOPE; }

}  // extern "C"
