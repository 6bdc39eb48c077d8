// The stand-in local server component: its store in this process, its web
// server as a child process on a free loopback port.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "component.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "server_process.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using sv_test::ChildProcess;
using sv_test::TempDir;

constexpr const char* BAD_LOGIN = "아이디 또는 비밀번호가 올바르지 않습니다";

// An installation folder with its own copy of the component: a copy, not a
// link, is a library instance of its own that finds this folder as its home.
struct Installation {
    TempDir dir;
    std::string so = dir / "sv_local.so";
    int port = sv_test::free_port();

    Installation() { fs::copy_file(SV_LOCAL_COMPONENT, so); }

    void configure(bool lan, const std::string& name = "테스트치과") {
        sv_test::write_file(dir / "sv_config.json",
                            "{\r\n  \"clinic_code\": \"TEST01\",\r\n  \"clinic_name\": " +
                                nlohmann::json(name).dump() + ",\r\n  \"port\": " + std::to_string(port) +
                                ",\r\n  \"lan\": " + (lan ? "true" : "false") +
                                ",\r\n  \"central_url\": \"https://central.invalid\"\r\n}");
    }
    std::string data() const { return dir / "server_data"; }

    // The server of this installation, as the scheduler starts it: none of the set-up's variables.
    std::unique_ptr<ChildProcess> start(const std::string& log = "server.log") {
        return std::make_unique<ChildProcess>(std::vector<std::string>{SV_LOCAL_HOST, so},
                                              std::map<std::string, std::optional<std::string>>{
                                                  {"SV_DATA_DIR", std::nullopt}, {"SV_CLINIC_CODE", std::nullopt}},
                                              dir / log);
    }
};

std::string query_text(const std::string& db_path, const std::string& sql, const std::string& param) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// ---------------------------------------------------------------- the store

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("SV_DATA_DIR");
        comp = sv_app::load_component(inst.so);
    }
    void TearDown() override { unsetenv("SV_DATA_DIR"); }

    Installation inst;
    std::unique_ptr<sv_app::Component> comp;
};

TEST_F(StoreTest, RepeatRegistrationKeepsTheKeyAndTakesTheNewName) {
    comp->register_clinic("ABC123", "처음치과", "");
    const std::string key = comp->clinic_api_key("ABC123");
    comp->register_clinic("ABC123", "바뀐치과", "");

    EXPECT_EQ(comp->clinic_api_key("ABC123"), key);
    EXPECT_EQ(query_text(inst.data() + "/selvarin.db", "SELECT name FROM clinics WHERE code = ?1", "ABC123"),
              "바뀐치과");
}

TEST_F(StoreTest, TransferKeysAreRandomAndUrlSafe) {
    comp->register_clinic("ONE", "하나치과", "");
    comp->register_clinic("TWO", "둘치과", "");
    const std::string one = comp->clinic_api_key("ONE");
    const std::string two = comp->clinic_api_key("TWO");

    EXPECT_NE(one, two);
    const std::regex url_safe_32_bytes("[A-Za-z0-9_-]{43}");
    EXPECT_TRUE(std::regex_match(one, url_safe_32_bytes)) << one;
    EXPECT_TRUE(std::regex_match(two, url_safe_32_bytes)) << two;
}

TEST_F(StoreTest, UnknownClinicHasNoKey) {
    comp->register_clinic("KNOWN", "있는치과", "");
    try {
        comp->clinic_api_key("OTHER");
        FAIL() << "no error";
    } catch (const sv_app::ComponentError& e) {
        EXPECT_NE(std::string(e.what()).find("등록되지 않은 병원코드입니다: OTHER"), std::string::npos) << e.what();
    }
}

TEST_F(StoreTest, KeyThatDoesNotFitIsRefusedNeverCut) {
    comp->register_clinic("FIT", "치과", "");
    const std::string key = comp->clinic_api_key("FIT");
    sv_app::Library lib(inst.so);
    const auto get = lib.symbol<int (*)(const char*, char*, size_t, char*, size_t)>("sv_storage_clinic_api_key");

    char buf[64];
    char err[256];
    std::fill(std::begin(buf), std::end(buf), 'x');
    EXPECT_NE(get("FIT", buf, key.size(), err, sizeof err), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(std::string(err).find("전송 키를 담을 자리가 모자랍니다"), std::string::npos) << err;

    EXPECT_EQ(get("FIT", buf, key.size() + 1, err, sizeof err), 0);
    EXPECT_EQ(std::string(buf), key);
}

TEST_F(StoreTest, ErrorTextIsCutAtACharacterAndAlwaysTerminated) {
    sv_app::Library lib(inst.so);
    const auto get = lib.symbol<int (*)(const char*, char*, size_t, char*, size_t)>("sv_storage_clinic_api_key");
    char key[64];

    struct Case {
        size_t err_size;
        std::string expected;  // "등록되지…": each Korean character is three bytes
    } cases[] = {{1, ""}, {3, ""}, {4, "등"}, {8, "등록"}};
    for (const auto& c : cases) {
        char err[16];
        std::fill(std::begin(err), std::end(err), '#');
        EXPECT_NE(get("NONE", key, sizeof key, err, c.err_size), 0);
        EXPECT_EQ(std::string(err), c.expected) << "err_size " << c.err_size;
        EXPECT_EQ(err[c.err_size], '#') << "wrote past err_size " << c.err_size;
    }
    char untouched[4] = {'#', '#', '#', '\0'};
    EXPECT_NE(get("NONE", key, sizeof key, untouched, 0), 0);
    EXPECT_STREQ(untouched, "###");
    EXPECT_NE(get("NONE", key, sizeof key, nullptr, 100), 0);
}

TEST_F(StoreTest, MissingArgumentsAreErrorsNotCrashes) {
    sv_app::Library lib(inst.so);
    const auto reg =
        lib.symbol<int (*)(const char*, const char*, const char*, char*, size_t)>("sv_storage_register_clinic");
    const auto user = lib.symbol<int (*)(const char*, const char*, const char*, const char*, int, char*, size_t)>(
        "sv_storage_user_create");
    char err[256] = {};
    EXPECT_NE(reg(nullptr, "치과", "", err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("병원코드"), std::string::npos) << err;
    EXPECT_NE(user("master", "owner", nullptr, "대표", 1, err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("비밀번호"), std::string::npos) << err;
}

TEST_F(StoreTest, DuplicateAccountIsRefusedInItsScopeOnly) {
    const std::string scope = comp->master_scope();
    std::string error;
    ASSERT_TRUE(comp->user_create(scope, "owner", "password-1", "대표", true, error)) << error;

    EXPECT_FALSE(comp->user_create(scope, "owner", "password-2", "대표", true, error));
    EXPECT_NE(error.find("이미 있는 아이디입니다"), std::string::npos) << error;

    error.clear();
    EXPECT_TRUE(comp->user_create("another-scope", "owner", "password-3", "직원", false, error)) << error;
}

TEST_F(StoreTest, PasswordIsStoredOnlyAsAnArgon2idHash) {
    const std::string password = "Zq9-unmistakable-Pw";
    std::string error;
    ASSERT_TRUE(comp->user_create(comp->master_scope(), "owner", password, "대표", true, error)) << error;

    std::string all_bytes;
    for (const auto& entry : fs::directory_iterator(inst.data())) all_bytes += sv_test::read_file(entry.path());
    EXPECT_FALSE(all_bytes.empty());
    EXPECT_EQ(all_bytes.find(password), std::string::npos);
    EXPECT_EQ(query_text(inst.data() + "/selvarin.db", "SELECT password_hash FROM users WHERE user_id = ?1", "owner")
                  .rfind("$argon2id$", 0),
              0u);
}

TEST_F(StoreTest, DataFolderIsReadFromTheEnvironmentAtFirstUse) {
    TempDir elsewhere;
    const std::string data = elsewhere / "deeper/server_data";
    // Set after the library was loaded, before its store was first used.
    setenv("SV_DATA_DIR", data.c_str(), 1);
    comp->register_clinic("ENV", "치과", "");

    EXPECT_TRUE(sv_test::exists(data + "/selvarin.db"));
    EXPECT_FALSE(sv_test::exists(inst.data()));
}

// ---------------------------------------------------------------- the web server

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("SV_DATA_DIR"); }

    // Creates the owner account as the set-up does, then starts the server.
    void start(bool lan, const std::string& clinic = "테스트치과") {
        inst.configure(lan, clinic);
        auto comp = sv_app::load_component(inst.so);
        std::string error;
        ASSERT_TRUE(comp->user_create(comp->master_scope(), "owner", "right-password", "대표", true, error)) << error;
        ASSERT_TRUE(comp->user_create("another-scope", "staff", "staff-password", "직원", false, error)) << error;
        server = inst.start();
        ASSERT_TRUE(sv_test::wait_healthy(inst.port, *server)) << server->output();
    }

    httplib::Client client() {
        httplib::Client cli("127.0.0.1", inst.port);
        cli.set_connection_timeout(2, 0);
        cli.set_read_timeout(5, 0);
        return cli;
    }

    httplib::Result login(const std::string& user_id, const std::string& password) {
        return client().Post("/admin/login", httplib::Params{{"user_id", user_id}, {"password", password}});
    }

    // The session cookie's value from a successful login.
    std::string session() {
        auto res = login("owner", "right-password");
        EXPECT_TRUE(res);
        if (!res) return "";
        const std::string cookie = res->get_header_value("Set-Cookie");
        const auto eq = cookie.find('='), semi = cookie.find(';');
        return cookie.substr(eq + 1, semi - eq - 1);
    }

    httplib::Result get(const std::string& path, const std::string& token) {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Cookie", "theme=dark; sv_session=" + token);
        return client().Get(path.c_str(), headers);
    }

    Installation inst;
    std::unique_ptr<ChildProcess> server;
};

TEST_F(ServerTest, AnswersHealth) {
    start(false);
    auto res = client().Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(ServerTest, LoginPageIsAKoreanFormForIdAndPassword) {
    start(false);
    auto res = client().Get("/admin/login");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
    for (const char* part : {"<html lang=\"ko\">", "name=\"user_id\"", "name=\"password\"", "type=\"password\"",
                             "action=\"/admin/login\"", "아이디", "비밀번호", "로그인"}) {
        EXPECT_NE(res->body.find(part), std::string::npos) << part;
    }
}

TEST_F(ServerTest, RightLoginGivesASessionCookieAndTheDashboard) {
    start(false);
    auto res = login("owner", "right-password");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/admin/");
    const std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_TRUE(std::regex_search(cookie, std::regex("^sv_session=[A-Za-z0-9_-]{43};"))) << cookie;
    for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
        EXPECT_NE(cookie.find(attr), std::string::npos) << cookie;
    }
    EXPECT_NE(session(), session());

    // The login page itself sends a signed-in user on to the dashboard.
    auto again = get("/admin/login", session());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 303);
    EXPECT_EQ(again->get_header_value("Location"), "/admin/");
}

TEST_F(ServerTest, WrongLoginShowsOneMessageWhicheverHalfWasWrong) {
    start(false);
    const auto alert = [](const std::string& body) {
        const auto from = body.find("role=\"alert\">");
        if (from == std::string::npos) return std::string();
        const auto start = from + std::string("role=\"alert\">").size();
        return body.substr(start, body.find("</p>", start) - start);
    };
    struct Case {
        const char* what;
        std::string user_id, password;
    } cases[] = {
        {"wrong password", "owner", "wrong-password"},
        {"unknown id", "nobody", "right-password"},
        {"account of another scope", "staff", "staff-password"},
        {"empty fields", "", ""},
    };
    for (const auto& c : cases) {
        auto res = login(c.user_id, c.password);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, 401) << c.what;
        EXPECT_FALSE(res->has_header("Set-Cookie")) << c.what;
        EXPECT_EQ(alert(res->body), BAD_LOGIN) << c.what;
        EXPECT_NE(res->body.find("name=\"password\""), std::string::npos) << c.what;
    }
}

TEST_F(ServerTest, DashboardIsRefusedWithoutASession) {
    start(false);
    for (const std::string token : {"", "made-up-token"}) {
        auto res = get("/admin/", token);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 303) << token;
        EXPECT_EQ(res->get_header_value("Location"), "/admin/login") << token;
        EXPECT_EQ(res->body.find("테스트치과"), std::string::npos);
    }
}

TEST_F(ServerTest, DashboardSaysLanSharingIsOffAtItsTop) {
    start(false);
    auto res = get("/admin/", session());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto share = res->body.find("다른 PC 접속 주소");
    ASSERT_NE(share, std::string::npos);
    EXPECT_NE(res->body.find("LAN 공유가 꺼져"), std::string::npos);
    EXPECT_EQ(res->body.find("http://"), std::string::npos);
    const auto name = res->body.find("<h1>테스트치과</h1>");
    ASSERT_NE(name, std::string::npos);
    EXPECT_LT(share, name);
}

TEST_F(ServerTest, DashboardShowsTheAddressOtherPcsUseWhenLanIsOn) {
    start(true);
    auto res = get("/admin/", session());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string address = "http://" + sv_platform::lan_ip() + ":" + std::to_string(inst.port) + "/admin/login";
    const auto share = res->body.find("다른 PC 접속 주소");
    const auto at = res->body.find(address);
    ASSERT_NE(share, std::string::npos);
    ASSERT_NE(at, std::string::npos) << address;
    EXPECT_LT(at, res->body.find("<h1>"));
    EXPECT_EQ(res->body.find("LAN 공유가 꺼져"), std::string::npos);
}

TEST_F(ServerTest, LogoutEndsTheSession) {
    start(false);
    const std::string token = session();
    ASSERT_EQ(get("/admin/", token)->status, 200);

    auto out = client().Post("/admin/logout", httplib::Headers{{"Cookie", "sv_session=" + token}}, "",
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    EXPECT_EQ(out->get_header_value("Location"), "/admin/login");
    EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(get("/admin/", token)->status, 303);
}

TEST_F(ServerTest, TextFromOutsideIsEscapedInPages) {
    start(false, "<script>alert(\"x\")</script> & '치과'");
    auto dash = get("/admin/", session());
    ASSERT_TRUE(dash);
    EXPECT_EQ(dash->body.find("<script>"), std::string::npos);
    EXPECT_NE(dash->body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;치과&#39;"),
              std::string::npos);

    auto failed = login("\"><img src=x onerror=alert(1)>", "nope");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->body.find("<img"), std::string::npos);
    EXPECT_NE(failed->body.find("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

class SignalTest : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, StopsCleanlyWithStatusZero) {
    start(false);
    // An open keep-alive connection must not hold the stop up.
    auto cli = client();
    cli.set_keep_alive(true);
    ASSERT_TRUE(cli.Get("/health"));

    server->signal(GetParam());
    const auto status = server->wait_for(std::chrono::seconds(8));
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0) << server->output();
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, SignalTest, ::testing::Values(SIGTERM, SIGINT));

// A listener that, like the HTTP library's default, allows port sharing.
int listen_shared(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

TEST_F(ServerTest, PortInUseByAnotherServerIsAClearFailure) {
    start(false);
    auto second = inst.start("second.log");
    const auto status = second->wait_for(std::chrono::seconds(8));
    ASSERT_TRUE(status) << "second server kept running";
    EXPECT_NE(*status, 0);
    EXPECT_NE(second->output().find("포트 " + std::to_string(inst.port) + "번을 이미 다른 프로그램이 쓰고 있어"),
              std::string::npos)
        << second->output();
}

TEST_F(ServerTest, PortInUseByASharingListenerIsAClearFailure) {
    inst.configure(false);
    const int holder = listen_shared(inst.port);
    auto proc = inst.start();
    const auto status = proc->wait_for(std::chrono::seconds(8));
    close(holder);
    ASSERT_TRUE(status) << "server started on a port in use";
    EXPECT_NE(*status, 0);
    EXPECT_NE(proc->output().find("이미 다른 프로그램이 쓰고 있어"), std::string::npos) << proc->output();
}

TEST(ServerConfigTest, UnusableConfigurationIsAClearFailure) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nullopt: no sv_config.json at all
        std::string message;
    } cases[] = {
        {"missing", std::nullopt, "서버 설정 파일을 열 수 없습니다"},
        {"not JSON", "{ \"port\": ", "서버 설정 파일을 읽을 수 없습니다"},
        {"not an object", "[8100]", "서버 설정 파일을 읽을 수 없습니다"},
        {"port not a number", "{\"port\": \"abc\"}", "포트 값을 쓸 수 없습니다"},
        {"port out of range", "{\"port\": 70000}", "포트 값을 쓸 수 없습니다"},
        {"lan not a boolean", "{\"port\": 8100, \"lan\": \"yes\"}", "lan 값은 true 또는 false"},
    };
    for (const auto& c : cases) {
        Installation inst;
        if (c.file) sv_test::write_file(inst.dir / "sv_config.json", *c.file);
        auto proc = inst.start();
        const auto status = proc->wait_for(std::chrono::seconds(8));
        ASSERT_TRUE(status) << c.what;
        EXPECT_NE(*status, 0) << c.what;
        EXPECT_NE(proc->output().find(c.message), std::string::npos) << c.what << ": " << proc->output();
        EXPECT_NE(proc->output().find(inst.dir / "sv_config.json"), std::string::npos) << c.what;
    }
}

}  // namespace
