// Server and client set-up against the fake component, real files in temporary
// folders and real HTTP servers on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "elevation.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "lock.hpp"
#include "setup_fixture.hpp"
#include "state.hpp"
#include "texts.hpp"
#include "case_name.hpp"

namespace {

using namespace setup_fixture;
namespace texts = sv::core::texts;

// ------------------------------------------------------------------ server set-up

struct Refusal {
    const char* label;  // the test's name
    const char* code;
    const char* name;
    const char* pw;
    std::string msg;
};

const Refusal REFUSALS[] = {
    Refusal{"KoreanCode", "가나다", "치과", "password", texts::CODE_NOT_ALNUM},
    Refusal{"CodeWithADash", "AB-12", "치과", "password", texts::CODE_NOT_ALNUM},
    Refusal{"CodeWithASpace", "AB 12", "치과", "password", texts::CODE_NOT_ALNUM},
    Refusal{"NoCode", "", "치과", "password", texts::CODE_NOT_ALNUM},
    Refusal{"CodeOfBlanks", " \u3000 ", "치과", "password", texts::CODE_NOT_ALNUM},
    Refusal{"FullWidthCode", "ＡＢ1", "치과", "password", texts::CODE_NOT_ALNUM},  // full-width letters are not ASCII
    Refusal{"CodeCheckedFirst", "a-b", "", "x", texts::CODE_NOT_ALNUM},            // the code is checked first
    Refusal{"NoName", "abc1", "", "x", texts::NO_CLINIC_NAME},
    Refusal{"NameOfBlanks", "abc1", " \u3000\t", "password", texts::NO_CLINIC_NAME},
    Refusal{"PasswordOfSeven", "abc1", "치과", "1234567", texts::password_too_short()},
    // 7 characters, 21 bytes
    Refusal{"PasswordOfSevenKoreanLetters", "abc1", "치과", "가나다라마바사", texts::password_too_short()}
};
class Refused : public SetupServerTest, public testing::WithParamInterface<Refusal> {};

TEST_P(Refused, RefusesBadInputInOrderWritingNothing) {
    const Refusal& c = GetParam();
    EXPECT_EQ(run(c.code, c.name, "admin", c.pw), (json{{"ok", false}, {"msg", c.msg}}));
    EXPECT_TRUE(folder_entries(base.path()).empty());
    EXPECT_TRUE(fake.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(SetupServerTest, Refused, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

TEST_F(SetupServerTest, WritesFilesAndRegistersTheClinic) {
    const json result = run("  abc123 ", " 행복치과 ", "", "가나다라마바사아", 8123, false, "https://central.example///");
    EXPECT_EQ(result, (json{{"ok", true}, {"msg", texts::SERVER_SETUP_DONE}, {"url", "http://127.0.0.1:8123"}}));

    EXPECT_EQ(read_file(base / "sv_config.json"),
              "{\r\n"
              "  \"clinic_code\": \"ABC123\",\r\n"
              "  \"clinic_name\": \"행복치과\",\r\n"
              "  \"port\": 8123,\r\n"
              "  \"lan\": false,\r\n"
              "  \"central_url\": \"https://central.example\"\r\n"
              "}");

    ASSERT_EQ(fake.call_names(),
              (std::vector<std::string>{"register_clinic", "clinic_api_key", "master_scope", "user_create"}));
    const auto reg = fake.call("register_clinic");
    EXPECT_EQ(reg.args, (nlohmann::json{"ABC123", "행복치과", ""}));
    const nlohmann::json& env = reg.env;
    EXPECT_EQ(env.at("SV_CLINIC_CODE"), "ABC123");
    EXPECT_EQ(env.at("SV_CENTRAL_URL"), "https://central.example");
    EXPECT_EQ(env.at("SV_TRUST_PROXY"), "0");
    EXPECT_EQ(env.at("DENTWEB_DATA_DIR"), base / "server_data");
    EXPECT_EQ(env.at("SV_DATA_DIR"), base / "server_data");
    EXPECT_EQ(env.at("DENTWEB_HIDE_MOCK"), "1");
    EXPECT_EQ(fake.call("clinic_api_key").args, (nlohmann::json{"ABC123"}));
    EXPECT_EQ(fake.call("user_create").args,
              (nlohmann::json{"fake-master", "admin", "가나다라마바사아", "대표", true}));

    const std::string key = "key-ABC123";  // the fake's transfer key
    EXPECT_EQ(read_file(base / AGENT_FILE),
              "{\r\n"
              "  \"clinic_code\": \"ABC123\",\r\n"
              "  \"clinic_name\": \"행복치과\",\r\n"
              "  \"central_url\": \"http://127.0.0.1:8123\",\r\n"
              "  \"central_key\": \"" + key + "\",\r\n"
              "  \"send_full_report\": true\r\n"
              "}");
}

TEST_F(SetupServerTest, KeyFileIsAnOwnerOnlyPemOfFortyEightRandomBytes) {
    ASSERT_EQ(run("abc1", "치과", "admin", "password").at("ok"), true);
    const std::string pem = read_file(base / KEY_FILE);
    const std::string begin = "-----BEGIN PRIVATE KEY-----\r\n", end = "\r\n-----END PRIVATE KEY-----\r\n";
    ASSERT_EQ(pem.size(), begin.size() + 64 + end.size());
    EXPECT_EQ(pem.substr(0, begin.size()), begin);
    EXPECT_EQ(pem.substr(begin.size() + 64), end);
    const std::string body = pem.substr(begin.size(), 64);
    EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(secret_rights_problem(base / KEY_FILE), "");
    // Every installation gets a key of its own.
    EXPECT_NE(sv::core::setup::detail::server_key_text(), sv::core::setup::detail::server_key_text());
}

TEST_F(SetupServerTest, AKeyFileThatCannotBeAKeyIsAnErrorThatNamesIt) {
    // Taken for the key, it would be kept for good and the store's secrets
    // encrypted with nothing; replaced, a real key elsewhere would be lost.
    struct Case {
        const char* what;
        void (*make)(const std::string& key);
        const char* says;
    };
    const Case cases[] = {
        {"an empty file", [](const std::string& key) { write_file(key, ""); }, " 파일이 비어 있어"},
        {"a folder", [](const std::string& key) { std::filesystem::create_directory(sv::test::fs_path(key)); },
         " 이(가) 파일이 아니라 폴더여서"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(sv::test::fs_path(base / "secrets"));
        std::filesystem::create_directory(sv::test::fs_path(base / "secrets"));
        const std::string key = base / KEY_FILE;
        c.make(key);
        try {
            run("abc1", "치과", "admin", "password");
            ADD_FAILURE() << "no error";
        } catch (const sv::core::ConfigError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(key + c.says + " 암호화 열쇠로 쓸 수 없습니다", 0), 0u) << e.what();
        }
        EXPECT_TRUE(fake.calls().empty());
        EXPECT_FALSE(exists(base / AGENT_FILE));
        EXPECT_FALSE(exists(base / "sv_config.json"));  // looked at before the first write
        // Left as it was.
        EXPECT_EQ(std::filesystem::is_directory(sv::test::fs_path(key)), std::string(c.what) == "a folder");
        EXPECT_TRUE(std::filesystem::is_directory(sv::test::fs_path(key)) || read_file(key).empty());
    }
}

TEST_F(SetupServerTest, FullCaseMappingComesBeforeTheAsciiCheck) {
    ASSERT_EQ(run("\u3000straße1\t", "치과", "admin", "password").at("ok"), true);
    EXPECT_EQ(sv::core::read_json(base / "sv_config.json").at("clinic_code"), "STRASSE1");
}

TEST_F(SetupServerTest, EveryStoreCallFindsTheConfigurationKeyAndEnvironmentInPlace) {
    // A component may read its configuration when it is first used: on a new PC
    // as on one set up before, the new configuration is there by then, and the
    // agent settings are rewritten only after the store has done its part.
    struct Case {
        const char* pc;
        bool set_up_before;
    };
    for (const Case& c : {Case{"a new PC", false}, Case{"a PC set up before", true}}) {
        SCOPED_TRACE(c.pc);
        for (const auto& e : folder_entries(base.path())) std::filesystem::remove_all(sv::test::fs_path(base / e));
        std::filesystem::remove(sv::test::fs_path(fake.log));
        if (c.set_up_before) {
            write_file(base / "sv_config.json", OLD_CONFIG);
            write_file(base / AGENT_FILE, OLD_AGENT);
        }
        EnvVar stale("SV_CLINIC_CODE", "OLD");
        json config_at_first_use, agent_at_first_use;
        const json result = sv::core::result_object(sv::core::setup::detail::setup_server(
            "abc1", "치과", "admin", "password", 8100, false, "https://c.example", base.path(),
            [&]() -> sv::core::Component& {
                config_at_first_use = content_or_null(base / "sv_config.json");
                agent_at_first_use = content_or_null(base / AGENT_FILE);
                return *fake.component;
            }));
        ASSERT_EQ(result.at("ok"), true) << result.dump();
        EXPECT_EQ(config_at_first_use, read_file(base / "sv_config.json"));  // the new one, whole
        EXPECT_EQ(agent_at_first_use, c.set_up_before ? json(OLD_AGENT) : json(nullptr));

        const auto calls = fake.calls();
        ASSERT_EQ(fake.call_names(),
                  (std::vector<std::string>{"register_clinic", "clinic_api_key", "master_scope", "user_create"}));
        for (const auto& call : calls) {
            SCOPED_TRACE(call.call);
            EXPECT_EQ(call.files, (nlohmann::json{{"sv_config.json", true}, {"secrets/server_private.pem", true}}));
            EXPECT_EQ(call.env.at("SV_CLINIC_CODE"), "ABC1");
            EXPECT_EQ(call.env.at("SV_CENTRAL_URL"), "https://c.example");
            EXPECT_EQ(call.env.at("SV_DATA_DIR"), base / "server_data");
            EXPECT_EQ(call.env.at("DENTWEB_DATA_DIR"), base / "server_data");
            EXPECT_EQ(call.env.at("SV_TRUST_PROXY"), "0");
            EXPECT_EQ(call.env.at("DENTWEB_HIDE_MOCK"), "1");
        }
    }
}

TEST_F(SetupServerTest, SecondRunKeepsTheKeyAndTheExistingAccount) {
    ASSERT_EQ(run("abc1", "치과", "admin", "password").at("ok"), true);
    const std::string key = read_file(base / KEY_FILE);

    EnvVar fail("SV_FAKE_FAIL", "user_exists");  // as the component answers for an id that is taken
    const json again = run("abc1", "새치과", "admin", "other-password", 8200);
    EXPECT_EQ(again.at("ok"), true);
    EXPECT_EQ(again.at("url"), "http://127.0.0.1:8200");
    EXPECT_EQ(read_file(base / KEY_FILE), key);
    EXPECT_EQ(sv::core::read_json(base / "sv_config.json").at("clinic_name"), "새치과");
    EXPECT_EQ(sv::core::read_json(base / AGENT_FILE).at("central_url"), "http://127.0.0.1:8200");
}

TEST_F(SetupServerTest, AgentSettingsFromAClientLoseOnlyClientOnly) {
    write_file(base / AGENT_FILE,
               "{\r\n"
               "  \"board_port\": 9000,\r\n"
               "  \"clinic_code\": \"OLD\",\r\n"
               "  \"central_url\": \"http://10.0.0.5:8100\",\r\n"
               "  \"client_only\": true,\r\n"
               "  \"memo\": \"접수\"\r\n"
               "}");
    ASSERT_EQ(run("abc1", "치과", "admin", "password").at("ok"), true);
    const std::string key = "key-ABC1";  // the fake's transfer key
    EXPECT_EQ(read_file(base / AGENT_FILE),
              "{\r\n"
              "  \"board_port\": 9000,\r\n"
              "  \"clinic_code\": \"ABC1\",\r\n"
              "  \"central_url\": \"http://127.0.0.1:8100\",\r\n"
              "  \"memo\": \"접수\",\r\n"
              "  \"clinic_name\": \"치과\",\r\n"
              "  \"central_key\": \"" + key + "\",\r\n"
              "  \"send_full_report\": true\r\n"
              "}");
}

TEST_F(SetupServerTest, AgentSettingsOurReaderRefusesKeepTheAgentsLoginThroughASetUp) {
    // What the agent may keep that our JSON reader refuses as a whole: the
    // set-up edits our members in and leaves the agent's login where it was.
    const std::string login = "\"db_password\": \"pa\\\"ss\"";
    const std::string cases[] = {
        "{" + login + ", \"scale\": 1e400}",
        "{" + login + ", \"deep\": " + std::string(300, '[') + std::string(300, ']') + "}",
        "{" + login + ", \"note\": \"\\ud800\", \"client_only\": true}",
        "{" + login + ", \"log\": \"" + std::string(20u << 20, 'x') + "\"}",
        "{" + login + ", \"clinic\": \"\xBC\xAD\xBF\xEF\xC4\xA1\xB0\xFA\"}",  // code page 949
    };
    for (const auto& old : cases) {
        SCOPED_TRACE(old.substr(0, 60));
        write_file(base / AGENT_FILE, old);
        ASSERT_EQ(run("abc1", "치과", "admin", "password").at("ok"), true);
        const std::string now = read_file(base / AGENT_FILE);
        EXPECT_EQ(now.substr(0, 1 + login.size()), "{" + login);
        // What followed the login is there still, with the set-up's members after it.
        std::string rest = old.substr(1 + login.size(), old.size() - 2 - login.size());
        const std::string client_only = ", \"client_only\": true";
        if (const auto at = rest.find(client_only); at != std::string::npos) rest.erase(at, client_only.size());
        EXPECT_TRUE(now.compare(1 + login.size(), rest.size(), rest) == 0);
        EXPECT_EQ(now.substr(1 + login.size() + rest.size()),
                  ", \"clinic_code\": \"ABC1\", \"clinic_name\": \"치과\", \"central_url\": \"http://127.0.0.1:8100\", "
                  "\"central_key\": \"key-ABC1\", \"send_full_report\": true}");
    }
}

TEST_F(SetupServerTest, ArrayAgentSettingsAreRefusedBeforeAnythingIsDone) {
    const std::string array = "[\r\n  1,\r\n  2\r\n]";
    write_file(base / AGENT_FILE, array);
    try {
        run("abc1", "치과", "admin", "password");
        ADD_FAILURE() << "no ConfigError";
    } catch (const sv::core::ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), texts::not_an_object(base / AGENT_FILE));
    }
    EXPECT_EQ(read_file(base / AGENT_FILE), array);
    EXPECT_TRUE(fake.calls().empty());  // the clinic is not registered either
    EXPECT_FALSE(exists(base / "sv_config.json"));
    EXPECT_FALSE(exists(base / KEY_FILE));
}

struct LateFailure {
    const char* name;
    const char* fail;    // SV_FAKE_FAIL
    bool thrown;         // an error, not a result object
    bool set_up_before;  // the PC was set up before
};
class LateFailed : public SetupServerTest, public testing::WithParamInterface<LateFailure> {};

TEST_P(LateFailed, FailuresAfterTheFirstWritePutTheInstallationFilesBack) {
    const LateFailure& c = GetParam();
    const bool set_up_before = c.set_up_before;
    if (set_up_before) {
        write_file(base / "sv_config.json", OLD_CONFIG);
        write_file(base / AGENT_FILE, OLD_AGENT);
    }
    EnvVar fail("SV_FAKE_FAIL", c.fail);
    if (c.thrown) {
        EXPECT_THROW(run("abc1", "치과", "admin", "password"), sv::core::ComponentError);
    } else {
        // The component tells that no account is there: nobody could sign
        // in, so the set-up has failed.
        EXPECT_EQ(run("abc1", "치과", "admin", "password"),
                  (json{{"ok", false},
                        {"msg", "대표 계정을 만들지 못했습니다(가짜 실패: user_create) — 설정을 마치지 않았습니다. "
                                "원인을 해결한 뒤 다시 설정하세요"}}));
    }
    EXPECT_EQ(content_or_null(base / "sv_config.json"), set_up_before ? json(OLD_CONFIG) : json(nullptr));
    EXPECT_EQ(content_or_null(base / AGENT_FILE), set_up_before ? json(OLD_AGENT) : json(nullptr));
    EXPECT_TRUE(exists(base / KEY_FILE));  // created once, and it stays
    for (const auto& name : folder_entries(base.path()))
        EXPECT_EQ(name.find(".sv-keep"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(
    SetupServerTest, LateFailed,
    testing::Values(LateFailure{"RegisterClinicOnAPcSetUpBefore", "register_clinic", true, true},
                    LateFailure{"ClinicApiKeyOnAPcSetUpBefore", "clinic_api_key", true, true},
                    LateFailure{"MasterScopeOnAPcSetUpBefore", "master_scope", true, true},
                    LateFailure{"UserCreateOnAPcSetUpBefore", "user_create", false, true},
                    LateFailure{"RegisterClinicOnANewPc", "register_clinic", true, false},
                    LateFailure{"ClinicApiKeyOnANewPc", "clinic_api_key", true, false},
                    LateFailure{"MasterScopeOnANewPc", "master_scope", true, false},
                    LateFailure{"UserCreateOnANewPc", "user_create", false, false}),
    sv::test::named<LateFailure>);

TEST_F(SetupServerTest, AFailureAtTheAgentSettingsAfterTheStoreCallsPutsTheConfigurationBack) {
    // Checked before the first write, the agent settings were an object; another
    // program replaces them with an array while the store is at work.
    for (const bool set_up_before : {true, false}) {
        SCOPED_TRACE(set_up_before ? "a PC set up before" : "a new PC");
        std::filesystem::remove(sv::test::fs_path(base / "sv_config.json"));
        if (set_up_before) write_file(base / "sv_config.json", OLD_CONFIG);
        write_file(base / AGENT_FILE, OLD_AGENT);
        std::filesystem::remove(sv::test::fs_path(fake.log));
        try {
            sv::core::setup::detail::setup_server("abc1", "치과", "admin", "password", 8100, false, "", base.path(),
                                           [&]() -> sv::core::Component& {
                                               sv::platform::write_file_atomic(base / AGENT_FILE, "[1, 2]");
                                               return *fake.component;
                                           });
            ADD_FAILURE() << "no error";
        } catch (const sv::core::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(AGENT_FILE), std::string::npos) << e.what();
        }
        EXPECT_EQ(fake.call_names().back(), "user_create");  // the store had done its part
        EXPECT_EQ(content_or_null(base / "sv_config.json"), set_up_before ? json(OLD_CONFIG) : json(nullptr));
        EXPECT_EQ(read_file(base / AGENT_FILE), OLD_AGENT);
    }
}

TEST_F(SetupServerTest, PortsOutsideTheRangeAreRefusedWritingNothing) {
    for (const long long port : {0LL, -1LL, 65536LL, 70000LL, -8100LL}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(run("abc1", "치과", "admin", "password", port),
                  (json{{"ok", false}, {"msg", "포트는 1~65535 사이의 숫자여야 합니다"}}));
        EXPECT_TRUE(folder_entries(base.path()).empty());
        EXPECT_TRUE(fake.calls().empty());
    }
    for (const long long port : {1LL, 65535LL}) {
        SCOPED_TRACE(port);
        const json r = run("abc1", "치과", "admin", "password", port);
        EXPECT_EQ(r.at("ok"), true);
        EXPECT_EQ(r.at("url"), "http://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(sv::core::read_json(base / "sv_config.json").at("port"), port);
    }
}

TEST_F(SetupServerTest, UnwritableFolderIsAWriteError) {
    write_file(base / "file", "");
    const std::string inside_a_file = base / "file/sub";
    try {
        sv::core::setup::detail::setup_server("abc1", "치과", "admin", "password", 8100, false, "", inside_a_file,
                                       [this]() -> sv::core::Component& { return *fake.component; });
        ADD_FAILURE() << "no WriteError";
    } catch (const sv::core::WriteError& e) {
        // The lock is the first thing the set-up needs of the folder.
        EXPECT_EQ(std::string(e.what()), "설치 폴더 " + inside_a_file +
                                             " 를 설정에 쓸 수 없습니다(잠그지 못했습니다): 경로 중간에 폴더가 아닌 파일이 있습니다");
    }
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SetupServerTest, LanSharingUsesTheLanAddress) {
    const json result = run("abc1", "치과", "admin", "password", 8100, true);
    const std::string url = result.at("url");
    EXPECT_EQ(url, "http://" + sv::core::setup::lan_ip() + ":8100");
    EXPECT_EQ(sv::core::read_json(base / AGENT_FILE).at("central_url"), url);
    EXPECT_EQ(sv::core::read_json(base / "sv_config.json").at("lan"), true);
}

struct OwnerCase {
    const char* what;
    bool with_the_export;
    const char* fail;    // SV_FAKE_FAIL
    const char* exists;  // SV_FAKE_USER_EXISTS, or nullptr for the fake's own answer
    const char* kept;    // the line shown when the set-up goes on, or nullptr when it fails
};
const OwnerCase OWNER_CASES[] = {
    {"a taken id", true, "user_exists", nullptr, "! 대표 계정: user exists (이미 있으면 그대로)"},
    {"a taken id, the component cannot tell", false, "user_exists", nullptr,
     "! 대표 계정: user exists (이미 있으면 그대로)"},
    {"a failure, the component cannot tell", false, "user_create", nullptr,
     "! 대표 계정: 가짜 실패: user_create (이미 있으면 그대로)"},
    {"a failure, the component answers that it cannot tell", true, "user_create", "-1",
     "! 대표 계정: 가짜 실패: user_create (이미 있으면 그대로)"},
    {"a failure, no account there", true, "user_create", nullptr, nullptr},
    {"the account created", true, "", nullptr, nullptr},
};
class OwnerAccount : public SetupServerTest, public testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerAccount, AFailedOwnerAccountGoesOnUnlessTheComponentTellsThereIsNone) {
    // A second set-up of a server PC whose owner account exists is the usual
    // case; the component words the refusal as it likes ("user exists" here).
    // One made before it could tell; it records its calls where the fake does.
    const auto older = sv::core::load_component(SV_OLDER_FAKE_COMPONENT, base.path());
    const OwnerCase& c = GetParam();
    write_file(base / "sv_config.json", OLD_CONFIG);
    write_file(base / AGENT_FILE, OLD_AGENT);
    std::filesystem::remove(sv::test::fs_path(fake.log));
    EnvVar fail("SV_FAKE_FAIL", c.fail);
    EnvVar exists_answer("SV_FAKE_USER_EXISTS", c.exists ? std::optional<std::string>(c.exists) : std::nullopt);
    const json r = run_with(c.with_the_export ? *fake.component : *older, "abc1", "새치과", "admin", "password", 8200);
    const bool goes_on = c.kept || std::string(c.fail).empty();
    if (goes_on) {
        const std::string done = texts::SERVER_SETUP_DONE;
        const std::string msg = c.kept ? done + " · " + c.kept : done;
        EXPECT_EQ(r, (json{{"ok", true}, {"msg", msg}, {"url", "http://127.0.0.1:8200"}}));
        // The files are the re-run's.
        EXPECT_EQ(sv::core::read_json(base / "sv_config.json").at("clinic_name"), "새치과");
        EXPECT_EQ(sv::core::read_json(base / AGENT_FILE).at("central_url"), "http://127.0.0.1:8200");
    } else {
        EXPECT_EQ(r.at("ok"), false) << r.dump();
        EXPECT_EQ(read_file(base / "sv_config.json"), OLD_CONFIG);
        EXPECT_EQ(read_file(base / AGENT_FILE), OLD_AGENT);
    }
    // Asked only after a failed creation, and only of a component that can answer.
    std::vector<std::string> want{"register_clinic", "clinic_api_key", "master_scope", "user_create"};
    if (c.with_the_export && !std::string(c.fail).empty()) want.push_back("user_exists");
    EXPECT_EQ(fake.call_names(), want);
    if (want.back() == "user_exists") {
        EXPECT_EQ(fake.call("user_exists").args, (nlohmann::json{"fake-master", "admin"}));
    }
}

INSTANTIATE_TEST_SUITE_P(SetupServerTest, OwnerAccount, testing::ValuesIn(OWNER_CASES),
                         sv::test::described<OwnerCase>);

TEST_F(SetupServerTest, WaitsForAnotherSetUpAndIsRefusedWhenItDoesNotEnd) {
    write_file(base / "sv_config.json", OLD_CONFIG);
    write_file(base / AGENT_FILE, OLD_AGENT);
    {
        const sv::platform::InstallationLock other = sv::platform::lock_installation(base.path(), 0);
        ASSERT_TRUE(other);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run("abc1", "치과", "admin", "password"),
                  (json{{"ok", false}, {"msg", "다른 설정이 진행 중입니다 — 끝난 뒤 다시 시도하세요"}}));
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::duration<double>(sv::core::names::LOCK_WAIT_SECS - 0.1));
        EXPECT_EQ(read_file(base / "sv_config.json"), OLD_CONFIG);
        EXPECT_EQ(read_file(base / AGENT_FILE), OLD_AGENT);
        EXPECT_FALSE(exists(base / KEY_FILE));
        EXPECT_TRUE(fake.calls().empty());
    }
    // One that ends while the second waits lets it go ahead.
    sv::platform::InstallationLock other = sv::platform::lock_installation(base.path(), 0);
    std::thread ends([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other = sv::platform::InstallationLock();
    });
    EXPECT_EQ(run("abc1", "치과", "admin", "password").at("ok"), true);
    ends.join();
    EXPECT_EQ(sv::core::read_json(base / "sv_config.json").at("clinic_code"), "ABC1");
}

TEST_F(SetupServerTest, TwoSetUpsAtOnceRunOneAfterTheOther) {
    // The first one dwells in the store; the second must not start meanwhile.
    std::atomic<bool> first_in_store{false};
    std::chrono::steady_clock::time_point first_left_store, second_in_store;
    json first, second;
    std::thread a([&] {
        first = sv::core::result_object(sv::core::setup::detail::setup_server(
            "aaa1", "에이치과", "admin", "password", 8101, false, "", base.path(), [&]() -> sv::core::Component& {
                first_in_store = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                first_left_store = std::chrono::steady_clock::now();
                return *fake.component;
            }));
    });
    while (!first_in_store) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    second = sv::core::result_object(sv::core::setup::detail::setup_server(
        "bbb2", "비치과", "admin", "password", 8102, false, "", base.path(), [&]() -> sv::core::Component& {
            second_in_store = std::chrono::steady_clock::now();
            return *fake.component;
        }));
    a.join();
    EXPECT_EQ(first.at("ok"), true);
    EXPECT_EQ(second.at("ok"), true);
    EXPECT_GT(second_in_store, first_left_store);
    // The files are the second's, both of them.
    EXPECT_EQ(sv::core::read_json(base / "sv_config.json").at("clinic_code"), "BBB2");
    EXPECT_EQ(sv::core::read_json(base / AGENT_FILE).at("clinic_code"), "BBB2");
    EXPECT_EQ(sv::core::read_json(base / AGENT_FILE).at("central_url"), "http://127.0.0.1:8102");
}

// ------------------------------------------------------------------ one set-up at a time, all or nothing

TEST(InstallationLock, OneHolderAtATimeAmongThreads) {
    TempDir base;
    sv::platform::InstallationLock first = sv::platform::lock_installation(base.path(), 0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(sv::platform::lock_installation(base.path(), 0));  // in the same thread, too
    std::thread([&] { EXPECT_FALSE(sv::platform::lock_installation(base.path(), 0.2)); }).join();
    sv::platform::InstallationLock moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from handle holds nothing
    EXPECT_TRUE(moved);
    EXPECT_FALSE(sv::platform::lock_installation(base.path(), 0));

    // A holder that lets go while another waits: the waiter has it then.
    std::thread lets_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        moved = sv::platform::InstallationLock();
    });
    const auto start = std::chrono::steady_clock::now();
    const sv::platform::InstallationLock waited = sv::platform::lock_installation(base.path(), 60);
    const auto took = std::chrono::steady_clock::now() - start;
    lets_go.join();
    EXPECT_TRUE(waited);
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(30));  // when let go, not at the time limit

    EXPECT_THROW(sv::platform::lock_installation(base / "없는 폴더", 0), std::system_error);
}

// When the writes succeed the new content stays, with nothing left beside it.
TEST(ReplaceAllOrNone, KeepsTheNewContentWhenTheWritesSucceed) {
    TempDir dir;
    write_file(dir / "a.json", "old");
    sv::core::setup::detail::replace_all_or_none({dir / "a.json", dir / "b.json"}, [&] {
        sv::platform::write_file_atomic(dir / "a.json", "new a");
        sv::platform::write_file_atomic(dir / "b.json", "new b");
    });
    EXPECT_EQ(read_file(dir / "a.json"), "new a");
    EXPECT_EQ(read_file(dir / "b.json"), "new b");
    EXPECT_EQ(folder_entries(dir.path()).size(), 2u);
}

TEST(ReplaceAllOrNone, AFileThatCannotBePutBackIsNamedAfterTheFailure) {
    TempDir dir;
    const std::string file = dir / "a.json";
    write_file(file, "old");
    try {
        sv::core::setup::detail::replace_all_or_none({file}, [&] {
            // Something put a folder with content where the file was.
            std::filesystem::remove(sv::test::fs_path(file));
            std::filesystem::create_directory(sv::test::fs_path(file));
            write_file(dir / "a.json/x", "");
            throw sv::core::ConfigError("늦은 실패");
        });
        ADD_FAILURE() << "no error";
    } catch (const sv::core::WriteError& e) {
        const std::string head = "늦은 실패 — 또한 " + file + " 파일을 설정 전 내용으로 되돌리지 못했습니다: ";
        EXPECT_EQ(std::string(e.what()).substr(0, head.size()), head) << e.what();
    }
}

// What a set-up killed between its writes leaves (taken as it stood, from
// inside the writes) is put back at the next start, in the same folder: the old
// pair, and nothing beside it. Also where the files are read and renamed by
// another system's calls (Windows).
TEST(ReplaceAllOrNone, WhatAKilledSetUpLeftIsPutBackAtTheNextStart) {
    namespace fs = std::filesystem;
    const std::string names[] = {"sv_config.json", AGENT_FILE};
    const struct {
        const char* what;
        int written;  // files already replaced at the moment of the kill
    } cases[] = {{"before the first write", 0}, {"between the two", 1}, {"after both", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, killed;
        write_file(dir / names[0], "{\"clinic_code\": \"OLD\"}");  // the agent settings not there yet
        try {
            sv::core::setup::detail::replace_all_or_none({dir / names[0], dir / names[1]}, [&] {
                for (int i = 0; i < c.written; ++i) sv::platform::write_file_atomic(dir / names[i], "{\"new\": true}");
                for (const auto& e : fs::directory_iterator(sv::test::fs_path(dir.path())))
                    fs::copy(e.path(), sv::test::fs_path(killed.path()) / e.path().filename());
                throw sv::core::ConfigError("stop here");
            });
        } catch (const sv::core::ConfigError&) {
        }
        ASSERT_TRUE(exists(killed / ".sv-setup-journal"));
        const auto undone = sv::core::setup::detail::put_back_unfinished_if_free(killed.path());
        EXPECT_TRUE(undone.undone);
        EXPECT_FALSE(undone.left) << undone.path << ": " << undone.why.message();
        EXPECT_EQ(read_file(killed / names[0]), "{\"clinic_code\": \"OLD\"}");
        EXPECT_FALSE(exists(killed / names[1]));
        auto left = folder_entries(killed.path());
        std::erase(left, std::string(".sv-setup.lock"));
        EXPECT_EQ(left, std::vector<std::string>{names[0]});
    }
}

// ------------------------------------------------------------------ client set-up

TEST(CompleteServerAddress, FollowsTheSetUpScreensRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.0.10", "http://192.168.0.10:8100"},
        {" http://192.168.0.10:9000/ ", "http://192.168.0.10:9000"},
        {"https://srv.local", "https://srv.local:8100"},
        {"srv/dash", "http://srv/dash:8100"},   // only the part after "//" is searched
        {"HTTP://srv", "http://HTTP://srv"},    // the scheme test is case-sensitive
        {"\u3000srv//\u3000", "http://srv:8100"},
        {" /// ", ""},
        {"/ /", "http:/// :8100"},
    };
    for (const auto& [typed, want] : cases) EXPECT_EQ(sv::core::setup::detail::complete_server_address(typed), want) << typed;
    for (const char* typed : {"httpsrv", "http:srv", "http:/srv:8100"})
        EXPECT_THROW(sv::core::setup::detail::complete_server_address(typed), sv::core::InputError) << typed;
}

TEST_F(SetupClientTest, RecordsTheServerAndWritesTheShortcut) {
    HealthServer server(200);
    const json result = sv::core::result_object(sv::core::setup::setup_client(" " + server.address() + "// ", " ab1 ", base.path(), true));
    const std::string url = "http://" + server.address();
    const std::string link = result.value("shortcut", "");
    EXPECT_EQ(result, (json{{"ok", true}, {"msg", texts::CLIENT_SETUP_DONE}, {"url", url}, {"shortcut", link}}));
    EXPECT_EQ(link.rfind(desktop_prefix(home.path()), 0), 0u) << link;  // on the user's desktop
    EXPECT_EQ(read_file(base / AGENT_FILE),
              "{\r\n"
              "  \"clinic_code\": \"AB1\",\r\n"
              "  \"central_url\": \"" + url + "\",\r\n"
              "  \"client_only\": true\r\n"
              "}");
    // Whatever the desktop's form, its address line is there whole.
    const std::string text = read_file(link), line = "URL=" + url + "/admin/login";
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(std::string("\r\n").find(text[at + line.size()]), std::string::npos) << text;
    EXPECT_EQ(sv::core::mode(base / "sv_config.json", base / AGENT_FILE), sv::core::Role::client);
    EXPECT_EQ(sv::core::server_url(base / "sv_config.json", base / AGENT_FILE), url);
}

TEST_F(SetupClientTest, RedirectsAreFollowedAndTheShortcutIsOptional) {
    HealthServer server(302);
    const json result = sv::core::result_object(sv::core::setup::setup_client(server.address(), "", base.path(), false));
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_EQ(result.at("shortcut"), "");
    EXPECT_TRUE(folder_entries(home.path()).empty());
    EXPECT_EQ(sv::core::read_json(base / AGENT_FILE).at("clinic_code"), "");
}

TEST_F(SetupClientTest, RefusesServersThatDoNotAnswerHealthWithOk) {
    struct Case {
        int status;  // 0: nothing listens
        const char* prefix;
    };
    const Case cases[] = {
        {204, "서버가 204 를 돌려줬습니다"},
        {404, "서버에 연결되지 않습니다(HTTP 404"},
        {500, "서버에 연결되지 않습니다(HTTP 500"},
        {0, "서버에 연결되지 않습니다(연결 거부)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        std::optional<HealthServer> server;
        sv::test::RawServer closed([](sv::test::RawConn&) {}, false);  // bound, refusing connections
        std::string addr = "127.0.0.1:" + std::to_string(closed.port());
        if (c.status) {
            server.emplace(c.status);
            addr = server->address();
        }
        const json result = sv::core::result_object(sv::core::setup::setup_client(addr, "ab1", base.path(), true));
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result.at("ok"), false);
        const std::string msg = result.at("msg");
        EXPECT_EQ(msg.substr(0, std::string(c.prefix).size()), c.prefix);
        if (c.status != 204) {
            ASSERT_GT(msg.size(), CONNECT_TAIL.size());
            EXPECT_EQ(msg.substr(msg.size() - CONNECT_TAIL.size()), CONNECT_TAIL);
            // A name of the failure stands between the brackets.
            EXPECT_GT(msg.size(), std::string("서버에 연결되지 않습니다(").size() + CONNECT_TAIL.size());
        } else {
            EXPECT_EQ(msg, c.prefix);
        }
        EXPECT_TRUE(folder_entries(base.path()).empty());
        EXPECT_TRUE(folder_entries(home.path()).empty());
    }
}

TEST_F(SetupClientTest, EmptyAddressIsRefused) {
    for (const char* typed : {"", "   ", " /// ", "\u3000/\u3000"}) {
        EXPECT_EQ(sv::core::result_object(sv::core::setup::setup_client(typed, "ab1", base.path())),
                  (json{{"ok", false}, {"msg", texts::NO_SERVER_ADDRESS}}))
            << typed;
    }
    EXPECT_TRUE(folder_entries(base.path()).empty());
}

TEST_F(SetupClientTest, AddressWithoutSlashesIsAnError) {
    EXPECT_THROW(sv::core::setup::setup_client("http:192.168.0.10", "ab1", base.path()), sv::core::InputError);
    EXPECT_TRUE(folder_entries(base.path()).empty());
}

TEST_F(SetupClientTest, ArrayAgentSettingsAreAnErrorAndStayUnchanged) {
    HealthServer server(200);
    write_file(base / AGENT_FILE, "[]");
    EXPECT_THROW(sv::core::setup::setup_client(server.address(), "ab1", base.path()), sv::core::ConfigError);
    EXPECT_EQ(read_file(base / AGENT_FILE), "[]");
    EXPECT_TRUE(folder_entries(home.path()).empty());
}

TEST_F(SetupClientTest, IsRefusedWhileAnotherSetUpHoldsTheFolder) {
    HealthServer server(200);
    const sv::platform::InstallationLock other = sv::platform::lock_installation(base.path(), 0);
    ASSERT_TRUE(other);
    EXPECT_EQ(sv::core::result_object(sv::core::setup::setup_client(server.address(), "ab1", base.path(), true)),
              (json{{"ok", false}, {"msg", "다른 설정이 진행 중입니다 — 끝난 뒤 다시 시도하세요"}}));
    EXPECT_FALSE(exists(base / AGENT_FILE));
    EXPECT_TRUE(folder_entries(home.path()).empty());
}

}  // namespace
