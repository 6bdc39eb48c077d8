// A fake local server component for the set-up tests: same C contract as
// sv_local.so, records every call and fails on demand. Built twice: with the
// contract's optional sv_storage_user_exists, and without it (SV_FAKE_OLDER,
// a component made before that function), as fake_log.hpp describes.
//   SV_FAKE_LOG          file that receives one JSON line per call
//   SV_FAKE_FAIL         comma-separated calls that fail: register_clinic,
//                        clinic_api_key, user_create, master_scope, main;
//                        user_exists makes user_create fail, in words of this
//                        fake's own, as for an id that is taken
//   SV_FAKE_USER_EXISTS  what sv_storage_user_exists answers (default 1 with
//                        user_exists in SV_FAKE_FAIL, else 0)
//   SV_FAKE_MAIN_STATUS  what sv_local_main returns (default 0)
//   SV_FAKE_ABI          what sv_local_abi_version returns (default 1)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sv_local_api.h"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* ENV_NAMES[] = {"SV_CLINIC_CODE", "SV_CENTRAL_URL", "SV_TRUST_PROXY",
                                     "DENTWEB_DATA_DIR", "SV_DATA_DIR", "DENTWEB_HIDE_MOCK"};

std::mutex mu;
std::string told_folder;  // by sv_local_set_base; guarded by mu

// Appends one whole line to the UTF-8 path `path` (a Korean folder stays one
// where the narrow code page is not UTF-8); nothing when it cannot be opened.
void append_line(const char* path, const std::string& line) {
    const std::string p(path);
    std::lock_guard lock(mu);
    std::ofstream out(std::filesystem::path(std::u8string(p.begin(), p.end())), std::ios::binary | std::ios::app);
    if (!out) return;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

json text_or_null(const char* s) { return s ? json(s) : json(nullptr); }

std::filesystem::path utf8_path(const std::string& p) { return std::filesystem::path(std::u8string(p.begin(), p.end())); }

// Whether the installation files a component may read at any call are there
// now, in the folder the loader named; null when it named none.
json installation_files() {
    std::string folder;
    {
        std::lock_guard lock(mu);
        folder = told_folder;
    }
    if (folder.empty()) return nullptr;
    const std::filesystem::path base = utf8_path(folder);
    std::error_code ec;
    return json{{"sv_config.json", std::filesystem::exists(base / "sv_config.json", ec)},
                {"secrets/server_private.pem", std::filesystem::exists(base / "secrets" / "server_private.pem", ec)}};
}

void record(const char* call, json args) {
    const char* path = std::getenv("SV_FAKE_LOG");
    if (!path || !*path) return;
    json env = json::object();
    for (const char* name : ENV_NAMES) env[name] = text_or_null(std::getenv(name));
    const std::string line = json{{"call", call},
                                  {"args", std::move(args)},
                                  {"env", std::move(env)},
                                  {"files", installation_files()}}
                                 .dump(-1, ' ', false, json::error_handler_t::replace) +
                             "\n";
    append_line(path, line);
}

bool told_to_fail(const char* call) {
    const char* list = std::getenv("SV_FAKE_FAIL");
    if (!list) return false;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item == call) return true;
    }
    return false;
}

void put(char* buf, size_t size, const std::string& text) {
    if (!buf || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// 0, or 1 with the fake's failure message when told to fail.
int outcome(const char* call, char* err, size_t err_size) {
    if (!told_to_fail(call)) return 0;
    put(err, err_size, std::string("가짜 실패: ") + call);
    return 1;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

extern "C" {

SV_LOCAL_EXPORT int sv_local_abi_version(void) { return env_int("SV_FAKE_ABI", 1); }

// Not in the call log, so that tests of the set-ups see the same calls as with a
// component that lacks it: the folder goes to SV_FAKE_BASE_LOG when that is set.
SV_LOCAL_EXPORT int sv_local_set_base(const char* folder, char* err, size_t err_size) {
    try {
        if (const char* path = std::getenv("SV_FAKE_BASE_LOG"); path && *path)
            append_line(path, std::string(folder ? folder : "(null)") + "\n");
        if (outcome("set_base", err, err_size) != 0) return 1;
        std::lock_guard lock(mu);
        told_folder = folder ? folder : "";
        return 0;
    } catch (...) {
        return 1;
    }
}

SV_LOCAL_EXPORT int sv_local_main(void) {
    try {
        record("main", json::array());
        if (told_to_fail("main")) {
            std::fprintf(stderr, "가짜 실패: main\n");
            return 1;
        }
        return env_int("SV_FAKE_MAIN_STATUS", 0);
    } catch (...) {
        return 1;
    }
}

SV_LOCAL_EXPORT int sv_storage_register_clinic(const char* code, const char* name, const char* extra, char* err,
                                               size_t err_size) {
    try {
        record("register_clinic", json::array({text_or_null(code), text_or_null(name), text_or_null(extra)}));
        return outcome("register_clinic", err, err_size);
    } catch (...) {
        return 1;
    }
}

SV_LOCAL_EXPORT int sv_storage_clinic_api_key(const char* code, char* key, size_t key_size, char* err,
                                              size_t err_size) {
    try {
        record("clinic_api_key", json::array({text_or_null(code)}));
        if (outcome("clinic_api_key", err, err_size) != 0) return 1;
        const std::string value = std::string("key-") + (code ? code : "");
        if (!key || key_size < value.size() + 1) {
            put(err, err_size, "가짜 실패: 키를 담을 자리가 모자랍니다");
            return 1;
        }
        put(key, key_size, value);
        return 0;
    } catch (...) {
        return 1;
    }
}

SV_LOCAL_EXPORT int sv_storage_user_create(const char* scope, const char* user_id, const char* password,
                                           const char* display_name, int is_admin, char* err, size_t err_size) {
    try {
        record("user_create", json::array({text_or_null(scope), text_or_null(user_id), text_or_null(password),
                                           text_or_null(display_name), is_admin != 0}));
        if (told_to_fail("user_exists")) {
            put(err, err_size, "user exists");
            return 1;
        }
        return outcome("user_create", err, err_size);
    } catch (...) {
        return 1;
    }
}

#ifndef SV_FAKE_OLDER
SV_LOCAL_EXPORT int sv_storage_user_exists(const char* scope, const char* user_id) {
    try {
        record("user_exists", json::array({text_or_null(scope), text_or_null(user_id)}));
        return env_int("SV_FAKE_USER_EXISTS", told_to_fail("user_exists") ? 1 : 0);
    } catch (...) {
        return -1;
    }
}
#endif

SV_LOCAL_EXPORT const char* sv_server_master_scope(void) {
    try {
        record("master_scope", json::array());
        return told_to_fail("master_scope") ? nullptr : "fake-master";
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
