// Reading what the fake local server component recorded.
//
// A test that loads the fake needs, in tests/unit/CMakeLists.txt:
//   add_dependencies(<target> sv_fake_component)
//   target_compile_definitions(<target> PRIVATE SV_FAKE_COMPONENT="$<TARGET_FILE:sv_fake_component>")
// The fake reads its environment at every call:
//   SV_FAKE_LOG          file that receives one JSON line per call
//   SV_FAKE_FAIL         comma-separated calls that fail ("가짜 실패: <call>"):
//                        register_clinic, clinic_api_key, user_create,
//                        master_scope (gives NULL), main (status 1),
//                        user_exists (user_create fails with "user exists",
//                        this fake's own words for an id that is taken)
//   SV_FAKE_USER_EXISTS  what sv_storage_user_exists answers: 1, 0 or -1
//                        (default 1 with user_exists in SV_FAKE_FAIL, else 0)
//   SV_FAKE_MAIN_STATUS  what sv_local_main returns (default 0)
//   SV_FAKE_ABI          what sv_local_abi_version returns (default 1)
//   SV_FAKE_BASE_LOG     file that receives each folder sv_local_set_base is given
//                        (one a line; "set_base" in SV_FAKE_FAIL makes it fail)
// It answers "key-" + code as the transfer key and "fake-master" as the master
// scope. Each line is {"call", "args", "env", "files"}: "env" holds
// SV_CLINIC_CODE, SV_CENTRAL_URL, SV_TRUST_PROXY, DENTWEB_DATA_DIR, SV_DATA_DIR
// and DENTWEB_HIDE_MOCK as the call saw them (null when unset); "files" whether
// "sv_config.json" and "secrets/server_private.pem" existed at the call in the
// folder sv_local_set_base last named (null when it was never called). The
// loader's version check and sv_local_set_base are not recorded.
//
// sv_older_fake_component (SV_OLDER_FAKE_COMPONENT, …/fake/older/sv_local.so) is
// the same fake without sv_storage_user_exists, as a component made before it.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sv::test {

struct FakeCall {
    std::string call;     // "register_clinic", "clinic_api_key", "user_create", "user_exists", "master_scope", "main"
    nlohmann::json args;  // the call's arguments in order (text, or a boolean for is_admin)
    nlohmann::json env;   // variable name -> text or null
    nlohmann::json files;  // "sv_config.json" / "secrets/server_private.pem" -> whether there; or null
};

// Every recorded call in order; none when the file does not exist.
inline std::vector<FakeCall> read_fake_log(const std::string& path) {
    std::vector<FakeCall> calls;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto j = nlohmann::json::parse(line);
        calls.push_back({j.at("call").get<std::string>(), j.at("args"), j.at("env"), j.at("files")});
    }
    return calls;
}

// The names of the recorded calls, in order.
inline std::vector<std::string> fake_call_names(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& c : read_fake_log(path)) names.push_back(c.call);
    return names;
}

#ifdef SV_FAKE_COMPONENT
// Path of the built fake (…/fake/sv_local.so).
inline std::string fake_component_path() { return SV_FAKE_COMPONENT; }
#endif

}  // namespace sv::test
