// Server and client set-up against the fake component, real files in temporary
// folders and real HTTP servers on 127.0.0.1.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "component.hpp"
#include "errors.hpp"
#include "fake_log.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "http_fixture.hpp"
#include "env_var.hpp"
#include "tempdir.hpp"

namespace {

using json = nlohmann::ordered_json;
using sv_test::exists;
using sv_test::read_file;
using sv_test::TempDir;
using sv_test::write_file;

using sv_test::EnvVar;

// The fake component and the record of the calls it was given.
struct FakeStore {
    TempDir dir;
    std::string log = dir / "calls.jsonl";
    EnvVar log_env{"SV_FAKE_LOG", log};
    EnvVar fail_env{"SV_FAKE_FAIL", std::nullopt};
    std::unique_ptr<sv_app::Component> component = sv_app::load_component(SV_FAKE_COMPONENT);

    std::vector<sv_test::FakeCall> calls() const { return sv_test::read_fake_log(log); }
    std::vector<std::string> call_names() const { return sv_test::fake_call_names(log); }
    sv_test::FakeCall call(const std::string& name) const {
        for (const auto& c : calls())
            if (c.call == name) return c;
        throw std::runtime_error("no call " + name);
    }
};

std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

const char* const KEY_FILE = "secrets/server_private.pem";
const char* const AGENT_FILE = "에이전트설정.json";

// ------------------------------------------------------------------ server set-up

class SetupServerTest : public ::testing::Test {
protected:
    TempDir base;
    FakeStore fake;

    json run(const std::string& code, const std::string& name, const std::string& uid, const std::string& pw,
             long long port = 8100, bool lan = false, const std::string& central = "https://central.example") {
        return sv_setup::detail::setup_server(code, name, uid, pw, port, lan, central, base.path(),
                                              [this]() -> sv_app::Component& { return *fake.component; });
    }
};

struct Refusal {
    const char* code;
    const char* name;
    const char* pw;
    const char* msg;
};

TEST_F(SetupServerTest, RefusesBadInputInOrderWritingNothing) {
    const Refusal cases[] = {
        {"가나다", "치과", "password", "병원코드는 영문·숫자만"},
        {"AB-12", "치과", "password", "병원코드는 영문·숫자만"},
        {"AB 12", "치과", "password", "병원코드는 영문·숫자만"},
        {"", "치과", "password", "병원코드는 영문·숫자만"},
        {" \u3000 ", "치과", "password", "병원코드는 영문·숫자만"},
        {"ＡＢ1", "치과", "password", "병원코드는 영문·숫자만"},  // full-width letters are not ASCII
        {"a-b", "", "x", "병원코드는 영문·숫자만"},                // the code is checked first
        {"abc1", "", "x", "병원명을 넣어 주세요"},
        {"abc1", " \u3000\t", "password", "병원명을 넣어 주세요"},
        {"abc1", "치과", "1234567", "비밀번호는 8자 이상"},
        {"abc1", "치과", "가나다라마바사", "비밀번호는 8자 이상"},  // 7 characters, 21 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " / " + c.name + " / " + c.pw);
        EXPECT_EQ(run(c.code, c.name, "admin", c.pw), (json{{"ok", false}, {"msg", c.msg}}));
        EXPECT_TRUE(folder_entries(base.path()).empty());
        EXPECT_TRUE(fake.calls().empty());
    }
}

TEST_F(SetupServerTest, WritesFilesAndRegistersTheClinic) {
    const json result = run("  abc123 ", " 행복치과 ", "", "가나다라마바사아", 8123, false, "https://central.example///");
    EXPECT_EQ(result, (json{{"ok", true}, {"msg", "서버 PC 설정이 끝났습니다"}, {"url", "http://127.0.0.1:8123"}}));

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
    struct stat st {};
    ASSERT_EQ(stat((base / KEY_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Every installation gets a key of its own.
    EXPECT_NE(sv_setup::detail::server_key_text(), sv_setup::detail::server_key_text());
}

TEST_F(SetupServerTest, FullCaseMappingComesBeforeTheAsciiCheck) {
    ASSERT_EQ(run("\u3000straße1\t", "치과", "admin", "password").at("ok"), true);
    EXPECT_EQ(sv_app::read_json(base / "sv_config.json").at("clinic_code"), "STRASSE1");
}

TEST_F(SetupServerTest, LoadsTheStoreOnlyAfterFilesAndEnvironment) {
    EnvVar stale("SV_CLINIC_CODE", "OLD");
    bool ready = false;
    const json result = sv_setup::detail::setup_server(
        "abc1", "치과", "admin", "password", 8100, false, "https://c.example", base.path(),
        [&]() -> sv_app::Component& {
            const char* code = std::getenv("SV_DATA_DIR");
            ready = exists(base / "sv_config.json") && exists(base / KEY_FILE) &&
                    std::string(std::getenv("SV_CLINIC_CODE")) == "ABC1" && code &&
                    std::string(code) == base / "server_data" &&
                    std::string(std::getenv("DENTWEB_HIDE_MOCK")) == "1";
            return *fake.component;
        });
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_TRUE(ready);
}

TEST_F(SetupServerTest, SecondRunKeepsTheKeyAndIgnoresAnAccountFailure) {
    ASSERT_EQ(run("abc1", "치과", "admin", "password").at("ok"), true);
    const std::string key = read_file(base / KEY_FILE);

    EnvVar fail("SV_FAKE_FAIL", "user_create");
    const json again = run("abc1", "새치과", "admin", "other-password", 8200);
    EXPECT_EQ(again.at("ok"), true);
    EXPECT_EQ(again.at("url"), "http://127.0.0.1:8200");
    EXPECT_EQ(read_file(base / KEY_FILE), key);
    EXPECT_EQ(sv_app::read_json(base / "sv_config.json").at("clinic_name"), "새치과");
    EXPECT_EQ(sv_app::read_json(base / AGENT_FILE).at("central_url"), "http://127.0.0.1:8200");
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

TEST_F(SetupServerTest, ArrayAgentSettingsFailAfterRegistrationAndStayUnchanged) {
    const std::string array = "[\r\n  1,\r\n  2\r\n]";
    write_file(base / AGENT_FILE, array);
    EXPECT_THROW(run("abc1", "치과", "admin", "password"), sv_app::ConfigError);
    EXPECT_EQ(read_file(base / AGENT_FILE), array);
    EXPECT_EQ(fake.call_names().front(), "register_clinic");
    EXPECT_TRUE(exists(base / "sv_config.json"));
}

TEST_F(SetupServerTest, StoreFailuresReachTheCallerAfterTheFilesAreWritten) {
    for (const char* failing : {"register_clinic", "clinic_api_key", "master_scope"}) {
        SCOPED_TRACE(failing);
        EnvVar fail("SV_FAKE_FAIL", failing);
        EXPECT_THROW(run("abc1", "치과", "admin", "password"), sv_app::ComponentError);
        EXPECT_TRUE(exists(base / "sv_config.json"));
        EXPECT_TRUE(exists(base / KEY_FILE));
        EXPECT_FALSE(exists(base / AGENT_FILE));
    }
}

TEST_F(SetupServerTest, UnwritableFolderIsAWriteError) {
    write_file(base / "file", "");
    const std::string inside_a_file = base / "file/sub";
    EXPECT_THROW(sv_setup::detail::setup_server("abc1", "치과", "admin", "password", 8100, false, "", inside_a_file,
                                                [this]() -> sv_app::Component& { return *fake.component; }),
                 sv_app::WriteError);
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SetupServerTest, LanSharingUsesTheLanAddress) {
    const json result = run("abc1", "치과", "admin", "password", 8100, true);
    const std::string url = result.at("url");
    EXPECT_EQ(url, "http://" + sv_setup::lan_ip() + ":8100");
    EXPECT_EQ(sv_app::read_json(base / AGENT_FILE).at("central_url"), url);
    EXPECT_EQ(sv_app::read_json(base / "sv_config.json").at("lan"), true);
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
    for (const auto& [typed, want] : cases) EXPECT_EQ(sv_setup::detail::complete_server_address(typed), want) << typed;
    for (const char* typed : {"httpsrv", "http:srv", "http:/srv:8100"})
        EXPECT_THROW(sv_setup::detail::complete_server_address(typed), sv_app::InputError) << typed;
}

// An HTTP server on 127.0.0.1 answering "/health" with `status` (302: a redirect to a 200).
class HealthServer {
public:
    explicit HealthServer(int status)
        : server_([status](httplib::Server& s) {
              s.Get("/health", [status](const httplib::Request&, httplib::Response& res) {
                  if (status == 302)
                      res.set_redirect("/really");
                  else
                      res.status = status;
              });
              s.Get("/really", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
          }) {}
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

private:
    sv_test::HttplibServer server_;
};

const std::string CONNECT_TAIL = ") — 서버 PC 가 켜져 있고 같은 네트워크인지, 방화벽 8100 이 열렸는지 확인하세요";

class SetupClientTest : public ::testing::Test {
protected:
    TempDir base;
    TempDir profile;
    EnvVar userprofile{"USERPROFILE", profile.path()};
};

TEST_F(SetupClientTest, RecordsTheServerAndWritesTheShortcut) {
    HealthServer server(200);
    const json result = sv_setup::setup_client(" " + server.address() + "// ", " ab1 ", base.path(), true);
    const std::string url = "http://" + server.address();
    const std::string link = profile / "Desktop/셀바린.url";
    EXPECT_EQ(result, (json{{"ok", true}, {"msg", "서버 연결 OK"}, {"url", url}, {"shortcut", link}}));
    EXPECT_EQ(read_file(base / AGENT_FILE),
              "{\r\n"
              "  \"clinic_code\": \"AB1\",\r\n"
              "  \"central_url\": \"" + url + "\",\r\n"
              "  \"client_only\": true\r\n"
              "}");
    EXPECT_EQ(read_file(link), "[InternetShortcut]\r\nURL=" + url + "/admin/login\r\n");
    EXPECT_EQ(sv_app::mode(base / "sv_config.json", base / AGENT_FILE), "client");
    EXPECT_EQ(sv_app::server_url(base / "sv_config.json", base / AGENT_FILE), url);
}

TEST_F(SetupClientTest, RedirectsAreFollowedAndTheShortcutIsOptional) {
    HealthServer server(302);
    const json result = sv_setup::setup_client(server.address(), "", base.path(), false);
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_EQ(result.at("shortcut"), "");
    EXPECT_FALSE(exists(profile / "Desktop"));
    EXPECT_EQ(sv_app::read_json(base / AGENT_FILE).at("clinic_code"), "");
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
        {0, "서버에 연결되지 않습니다("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        std::optional<HealthServer> server;
        sv_test::RawServer closed([](sv_test::RawConn&) {}, false);  // bound, refusing connections
        std::string addr = "127.0.0.1:" + std::to_string(closed.port());
        if (c.status) {
            server.emplace(c.status);
            addr = server->address();
        }
        const json result = sv_setup::setup_client(addr, "ab1", base.path(), true);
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
        EXPECT_FALSE(exists(profile / "Desktop"));
    }
}

TEST_F(SetupClientTest, EmptyAddressIsRefused) {
    for (const char* typed : {"", "   ", " /// ", "\u3000/\u3000"}) {
        EXPECT_EQ(sv_setup::setup_client(typed, "ab1", base.path()),
                  (json{{"ok", false}, {"msg", "서버 PC 주소를 넣어 주세요"}}))
            << typed;
    }
    EXPECT_TRUE(folder_entries(base.path()).empty());
}

TEST_F(SetupClientTest, AddressWithoutSlashesIsAnError) {
    EXPECT_THROW(sv_setup::setup_client("http:192.168.0.10", "ab1", base.path()), sv_app::InputError);
    EXPECT_TRUE(folder_entries(base.path()).empty());
}

TEST_F(SetupClientTest, ArrayAgentSettingsAreAnErrorAndStayUnchanged) {
    HealthServer server(200);
    write_file(base / AGENT_FILE, "[]");
    EXPECT_THROW(sv_setup::setup_client(server.address(), "ab1", base.path()), sv_app::ConfigError);
    EXPECT_EQ(read_file(base / AGENT_FILE), "[]");
    EXPECT_FALSE(exists(profile / "Desktop"));
}

// ------------------------------------------------------------------ desktop shortcut

TEST(Shortcut, GoesToTheDesktopOfUserProfileElseHome) {
    TempDir profile, home;
    EnvVar home_env("HOME", home.path());
    {
        EnvVar up("USERPROFILE", profile.path());
        EXPECT_EQ(sv_setup::shortcut("셀바린", "http://a:1/admin/login"), profile / "Desktop/셀바린.url");
        EXPECT_EQ(read_file(profile / "Desktop/셀바린.url"), "[InternetShortcut]\r\nURL=http://a:1/admin/login\r\n");
        // An existing shortcut is replaced.
        sv_setup::shortcut("셀바린", "http://b:2/admin/login");
        EXPECT_EQ(read_file(profile / "Desktop/셀바린.url"), "[InternetShortcut]\r\nURL=http://b:2/admin/login\r\n");
    }
    {
        EnvVar up("USERPROFILE", std::nullopt);
        EXPECT_EQ(sv_setup::shortcut("셀바린", "http://a:1/admin/login"), home / "Desktop/셀바린.url");
        EXPECT_TRUE(exists(home / "Desktop/셀바린.url"));
    }
}

TEST(Shortcut, EmptyUserProfileMeansTheWorkingFolder) {
    TempDir cwd;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    EnvVar up("USERPROFILE", "");
    std::string path;
    EXPECT_NO_THROW(path = sv_setup::shortcut("셀바린", "http://a:1/admin/login"));
    std::filesystem::current_path(old);
    EXPECT_EQ(path, "Desktop/셀바린.url");
    EXPECT_TRUE(exists(cwd / "Desktop/셀바린.url"));
}

TEST(Shortcut, CreatesOnlyTheDesktopFolderItself) {
    TempDir root;
    EnvVar up("USERPROFILE", root / "missing");
    EXPECT_THROW(sv_setup::shortcut("셀바린", "http://a:1/admin/login"), sv_app::WriteError);
    EXPECT_FALSE(exists(root / "missing"));
}

}  // namespace
