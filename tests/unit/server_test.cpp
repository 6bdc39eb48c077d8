// The stand-in local server component: its store in this process, its web
// server as a child process on a free loopback port, also under hostile clients
// (all on 127.0.0.1: slow and silent connections, forged Host and Origin headers,
// guessed passwords, paths made to forge log lines), and its installation folder
// given by the program.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sqlite3.h>

#include "component.hpp"
#include "errors.hpp"
#include "network.hpp"
#include "server_process.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sv::test::ChildProcess;
using sv::test::TempDir;

constexpr const char* BAD_LOGIN = "아이디 또는 비밀번호가 올바르지 않습니다";

// An installation folder with its own copy of the component: a copy, not a
// link, is a library instance of its own that finds this folder as its home.
struct Installation {
    TempDir dir;
    std::string so = dir / "sv_local.so";
    int port = sv::test::free_port();

    Installation() { fs::copy_file(SV_LOCAL_COMPONENT, so); }

    // Writes sv_config.json into `folder` (this installation's when empty).
    void configure(bool lan, const std::string& name = "테스트치과", const std::string& folder = "") const {
        sv::test::write_file((folder.empty() ? dir.path() : folder) + "/sv_config.json",
                            "{\r\n  \"clinic_code\": \"TEST01\",\r\n  \"clinic_name\": " +
                                nlohmann::json(name).dump() + ",\r\n  \"port\": " + std::to_string(port) +
                                ",\r\n  \"lan\": " + (lan ? "true" : "false") +
                                ",\r\n  \"central_url\": \"https://central.invalid\"\r\n}");
    }
    std::string data() const { return dir / "server_data"; }

    // The server of this installation, as the scheduler starts it: none of the
    // set-up's variables. `base`, when given, is handed to the component as its
    // installation folder before it runs.
    std::unique_ptr<ChildProcess> start(const std::string& log = "server.log", const std::string& base = "") {
        std::vector<std::string> argv{SV_LOCAL_HOST, so};
        if (!base.empty()) argv.push_back(base);
        return std::make_unique<ChildProcess>(argv,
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
        comp = sv::core::load_component(inst.so);
    }
    void TearDown() override { unsetenv("SV_DATA_DIR"); }

    Installation inst;
    std::unique_ptr<sv::core::Component> comp;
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
    } catch (const sv::core::ComponentError& e) {
        EXPECT_NE(std::string(e.what()).find("등록되지 않은 병원코드입니다: OTHER"), std::string::npos) << e.what();
    }
}

TEST_F(StoreTest, KeyThatDoesNotFitIsRefusedNeverCut) {
    comp->register_clinic("FIT", "치과", "");
    const std::string key = comp->clinic_api_key("FIT");
    sv::core::Library lib(inst.so);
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
    sv::core::Library lib(inst.so);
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
    sv::core::Library lib(inst.so);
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

TEST_F(StoreTest, TellsWhetherAnAccountExistsInItsScope) {
    const std::string scope = comp->master_scope();
    EXPECT_EQ(comp->user_exists(scope, "owner"), false);  // also before the store holds anything
    std::string error;
    ASSERT_TRUE(comp->user_create(scope, "owner", "password-1", "대표", true, error)) << error;
    EXPECT_EQ(comp->user_exists(scope, "owner"), true);
    EXPECT_EQ(comp->user_exists(scope, "Owner"), false);
    EXPECT_EQ(comp->user_exists("another-scope", "owner"), false);

    sv::core::Library lib(inst.so);
    const auto exists = lib.symbol<int (*)(const char*, const char*)>("sv_storage_user_exists");
    EXPECT_EQ(exists(scope.c_str(), "owner"), 1);
    EXPECT_EQ(exists(nullptr, "owner"), -1);
    EXPECT_EQ(exists(scope.c_str(), nullptr), -1);
}

TEST(StoreThatCannotOpen, CannotTellWhetherAnAccountExists) {
    Installation inst;
    sv::test::write_file(inst.data(), "a file where the store's folder goes");
    unsetenv("SV_DATA_DIR");
    const auto comp = sv::core::load_component(inst.so);
    EXPECT_EQ(comp->user_exists(comp->master_scope(), "owner"), std::nullopt);
}

TEST_F(StoreTest, PasswordIsStoredOnlyAsAnArgon2idHash) {
    const std::string password = "Zq9-unmistakable-Pw";
    std::string error;
    ASSERT_TRUE(comp->user_create(comp->master_scope(), "owner", password, "대표", true, error)) << error;

    std::string all_bytes;
    for (const auto& entry : fs::directory_iterator(inst.data())) all_bytes += sv::test::read_file(entry.path());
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

    EXPECT_TRUE(sv::test::exists(data + "/selvarin.db"));
    EXPECT_FALSE(sv::test::exists(inst.data()));
    // Every clinic user's set-up and the service write it: the folder's group
    // may, others may not, whatever the umask would give.
    EXPECT_EQ(std::filesystem::status(data + "/selvarin.db").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::group_write);
}

// ---------------------------------------------------------------- the web server

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("SV_DATA_DIR"); }

    // Creates the owner account as the set-up does (and `more_owners`, each with
    // the password "<id>-password"), then starts the server.
    void start(bool lan, const std::string& clinic = "테스트치과", const std::vector<std::string>& more_owners = {}) {
        inst.configure(lan, clinic);
        auto comp = sv::core::load_component(inst.so);
        std::string error;
        ASSERT_TRUE(comp->user_create(comp->master_scope(), "owner", "right-password", "대표", true, error)) << error;
        ASSERT_TRUE(comp->user_create("another-scope", "staff", "staff-password", "직원", false, error)) << error;
        for (const auto& id : more_owners) {
            ASSERT_TRUE(comp->user_create(comp->master_scope(), id, id + "-password", id, true, error)) << error;
        }
        server = inst.start();
        ASSERT_TRUE(sv::test::wait_healthy(inst.port, *server)) << server->output();
    }

    httplib::Client client() {
        httplib::Client cli("127.0.0.1", inst.port);
        cli.set_connection_timeout(2, 0);
        cli.set_read_timeout(5, 0);
        return cli;
    }

    httplib::Result login(const std::string& user_id, const std::string& password,
                          const httplib::Headers& headers = {}) {
        return client().Post("/admin/login", headers, httplib::Params{{"user_id", user_id}, {"password", password}});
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
    const std::string address = "http://" + sv::platform::lan_ip() + ":" + std::to_string(inst.port) + "/admin/login";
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
    const auto status = server->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0) << server->output();
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, SignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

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
    const auto status = second->wait_for(std::chrono::seconds(60));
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
    const auto status = proc->wait_for(std::chrono::seconds(60));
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
        if (c.file) sv::test::write_file(inst.dir / "sv_config.json", *c.file);
        auto proc = inst.start();
        const auto status = proc->wait_for(std::chrono::seconds(60));
        ASSERT_TRUE(status) << c.what;
        EXPECT_NE(*status, 0) << c.what;
        EXPECT_NE(proc->output().find(c.message), std::string::npos) << c.what << ": " << proc->output();
        EXPECT_NE(proc->output().find(inst.dir / "sv_config.json"), std::string::npos) << c.what;
    }
}

// ---------------------------------------------------------------- hostile clients

// How long /health and the login page may take while the server is under load.
constexpr auto PROMPT = 1500ms;

std::chrono::milliseconds since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// A TCP connection to 127.0.0.1:port for what no HTTP client sends, from the
// loopback address `from` (another PC, as the server sees it) when given; -1
// when it could not be made within `timeout`.
int connect_loopback(int port, std::chrono::milliseconds timeout = 2000ms, const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (from) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &src.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// A connection that sends and reads bytes as the test says, as a hostile client does.
class Raw {
public:
    explicit Raw(int port, const char* from = nullptr) : fd_(connect_loopback(port, 2000ms, from)) {}
    ~Raw() {
        if (fd_ >= 0) close(fd_);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads what arrives within `wait`; true once the server has closed the connection.
    bool read_for(std::chrono::milliseconds wait) {
        const auto end = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return n == 0 || (errno != EAGAIN && errno != EINTR);
            got += std::string(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads until `count` answers (status lines) have come, the server closes, or `wait` passes.
    void read_answers(std::size_t count, std::chrono::milliseconds wait) {
        const auto end = Clock::now() + wait;
        while (answers() < count && Clock::now() < end) {
            if (read_for(50ms)) return;
        }
    }
    std::size_t answers() const {
        std::size_t n = 0;
        for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
        return n;
    }

    std::string got;

private:
    int fd_;
};

// A file limit of at least `n`, within what the system allows; the limit reached.
rlim_t raise_file_limit(rlim_t n) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < n) {
        rl.rlim_cur = std::min(n, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur;
}

std::string machine_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

class HardenedServerTest : public ServerTest {
protected:
    std::string own_host() const { return "127.0.0.1:" + std::to_string(inst.port); }

    // /health and the login page, each within PROMPT.
    void expect_prompt_answers(const std::string& while_what) {
        for (const char* path : {"/health", "/admin/login"}) {
            auto cli = client();
            cli.set_read_timeout(3, 0);
            const auto t0 = Clock::now();
            auto res = cli.Get(path);
            const auto took = since(t0);
            ASSERT_TRUE(res) << path << " gave no answer " << while_what << " (" << httplib::to_string(res.error())
                             << ")";
            EXPECT_EQ(res->status, 200) << path << " " << while_what;
            EXPECT_LT(took, PROMPT) << path << " took " << took.count() << " ms " << while_what;
        }
    }
};

// ---------------------------------------------------------------- slow and idle connections

TEST_F(HardenedServerTest, RequestHeadSentByteByByteIsCutOffAtItsDeadline) {
    start(false);
    Raw slow(inst.port);
    ASSERT_TRUE(slow.connected());
    const std::string head = "GET /health HTTP/1.1\r\nHost: " + own_host() + "\r\nX-Slow: " + std::string(40, 'a');
    const auto t0 = Clock::now();
    bool closed = false;
    // One byte a second, as a slow client keeps a connection open forever.
    for (std::size_t i = 0; i < head.size() && !closed && since(t0) < 12s; ++i) {
        if (!slow.send(head.substr(i, 1))) {
            closed = true;
            break;
        }
        closed = slow.read_for(1000ms);
    }
    ASSERT_TRUE(closed) << "still open after " << since(t0).count() << " ms";
    EXPECT_LT(since(t0), 8s);
    EXPECT_EQ(slow.got.find(" 200 "), std::string::npos) << slow.got;
}

TEST_F(HardenedServerTest, RequestsInPiecesKeptAliveAndPipelinedAreAnswered) {
    start(false);
    Raw conn(inst.port);
    ASSERT_TRUE(conn.connected());
    const std::string get = "GET /health HTTP/1.1\r\nHost: " + own_host() + "\r\n\r\n";
    // A request in pieces, well within the deadline.
    for (std::size_t at = 0; at < get.size(); at += 12) {
        ASSERT_TRUE(conn.send(get.substr(at, 12)));
        std::this_thread::sleep_for(150ms);
    }
    conn.read_answers(1, 3s);
    EXPECT_EQ(conn.answers(), 1u) << conn.got;
    // Two at once, then another on the same connection after a pause.
    ASSERT_TRUE(conn.send(get + get));
    conn.read_answers(3, 3s);
    std::this_thread::sleep_for(500ms);
    const std::string form = "user_id=nobody&password=x";
    ASSERT_TRUE(conn.send("POST /admin/login HTTP/1.1\r\nHost: " + own_host() +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n" + form));
    conn.read_answers(4, 3s);
    EXPECT_EQ(conn.answers(), 4u) << conn.got;
    EXPECT_NE(conn.got.find("HTTP/1.1 401"), std::string::npos) << conn.got;
}

TEST_F(HardenedServerTest, HealthAndLoginPageAnswerWhileSlowConnectionsAreHeld) {
    start(false);
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<Raw>(inst.port));
        ASSERT_TRUE(slow.back()->connected()) << i;
        slow.back()->send("GET /admin/login HTTP/1.1\r\nHost: " + own_host() + "\r\n");
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& s : slow) s->send("X");  // a byte more of a header that never ends
        expect_prompt_answers("while 64 slow connections are held");
        std::this_thread::sleep_for(300ms);
    }
}

TEST_F(HardenedServerTest, HealthAndLoginPageAnswerWhileThousandsOfIdleConnectionsAreHeld) {
    constexpr int IDLE = 3000;
    ASSERT_GE(raise_file_limit(IDLE + 200), static_cast<rlim_t>(IDLE + 200)) << "the open-file limit is too low";
    start(false);
    std::vector<int> idle;
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds) close(fd);
        }
    } closer{idle};
    for (int i = 0; i < IDLE; ++i) {
        const int fd = connect_loopback(inst.port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) {
        expect_prompt_answers("while 3000 idle connections are held");
        std::this_thread::sleep_for(300ms);
    }
}

// ---------------------------------------------------------------- Host and Origin

TEST_F(HardenedServerTest, OnlyThisPcsOwnNamesAreAcceptedAsHost) {
    start(false);
    const std::string port = std::to_string(inst.port);
    const std::string other_port = std::to_string(inst.port == 65535 ? 1 : inst.port + 1);
    struct Case {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"LocalHost:" + port, 200},
        {sv::platform::lan_ip() + ":" + port, 200},
        {machine_name() + ":" + port, 200},
        {"rebound.example:" + port, 421},
        {"127.0.0.1.rebound.example:" + port, 421},
        {"localhost.:" + port, 421},
        {"127.0.0.1", 421},
        {"127.0.0.1:" + other_port, 421},
        {"127.0.0.1:0" + port, 421},
        {"rebound.example", 421},
        {"[::1]:" + port, 421},
        {"", 400},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/health", "/admin/login"}) {
            auto res = client().Get(path, httplib::Headers{{"Host", c.host}});
            ASSERT_TRUE(res) << c.host;
            EXPECT_EQ(res->status, c.status) << "Host: " << c.host << " " << path;
        }
    }
    // A forged Host cannot log in either.
    auto forged = login("owner", "right-password", {{"Host", "rebound.example:" + port}});
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 421);
    EXPECT_FALSE(forged->has_header("Set-Cookie"));

    // No Host, or two, is no request of HTTP/1.1.
    for (const std::string& hosts :
         {std::string(), "Host: " + own_host() + "\r\nHost: rebound.example:" + port + "\r\n"}) {
        Raw raw(inst.port);
        ASSERT_TRUE(raw.send("GET /health HTTP/1.1\r\n" + hosts + "\r\n"));
        raw.read_answers(1, 3s);
        EXPECT_EQ(raw.got.rfind("HTTP/1.1 400", 0), 0u) << raw.got;
    }
}

TEST_F(HardenedServerTest, FormPostsFromAnotherOriginAreRefused) {
    start(false);
    const std::string own = "http://" + own_host();
    const std::string port = std::to_string(inst.port);
    struct Case {
        std::optional<std::string> origin, referer;
        int status;
    } cases[] = {
        {std::nullopt, std::nullopt, 303},  // no web page: a program of this PC
        {own, std::nullopt, 303},
        {std::nullopt, own + "/admin/login", 303},
        {"HTTP://" + own_host(), std::nullopt, 303},
        {"http://rebound.example", std::nullopt, 403},
        {"null", std::nullopt, 403},
        {"http://localhost:" + port, std::nullopt, 403},  // another origin, though the same server
        {"https://" + own_host(), std::nullopt, 403},
        {own + ".rebound.example", std::nullopt, 403},
        {std::nullopt, "http://rebound.example/" + own + "/", 403},
        {std::nullopt, own + ".rebound.example/admin/login", 403},
        {"http://rebound.example", own + "/admin/login", 403},  // the Origin decides
    };
    for (const auto& c : cases) {
        httplib::Headers headers;
        if (c.origin) headers.emplace("Origin", *c.origin);
        if (c.referer) headers.emplace("Referer", *c.referer);
        const std::string what = "Origin " + c.origin.value_or("-") + ", Referer " + c.referer.value_or("-");
        auto res = login("owner", "right-password", headers);
        ASSERT_TRUE(res) << what;
        EXPECT_EQ(res->status, c.status) << what;
        EXPECT_EQ(res->has_header("Set-Cookie"), c.status == 303) << what;
    }

    // Nor can another site end a session.
    const std::string token = session();
    ASSERT_FALSE(token.empty());
    auto out = client().Post("/admin/logout",
                             httplib::Headers{{"Cookie", "sv_session=" + token}, {"Origin", "http://rebound.example"}},
                             "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 403);
    auto dash = client().Get("/admin/", httplib::Headers{{"Cookie", "sv_session=" + token}});
    ASSERT_TRUE(dash);
    EXPECT_EQ(dash->status, 200);
}

// ---------------------------------------------------------------- login

// A login posted from the loopback address `from`: the status and the Retry-After header.
struct LoginAnswer {
    int status = 0;
    std::string retry_after;
    std::string body;
};

LoginAnswer login_from(int port, const char* from, const std::string& id, const std::string& password) {
    Raw c(port, from);
    if (!c.connected()) return {};
    const std::string body = "user_id=" + id + "&password=" + password;
    c.send("POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
    c.read_for(10s);
    LoginAnswer a;
    if (c.got.rfind("HTTP/1.1 ", 0) != 0) return a;
    a.status = std::stoi(c.got.substr(9, 3));
    std::smatch m;
    if (std::regex_search(c.got, m, std::regex("\r\nRetry-After: ([0-9]+)\r\n"))) a.retry_after = m[1];
    if (const auto end = c.got.find("\r\n\r\n"); end != std::string::npos) a.body = c.got.substr(end + 4);
    return a;
}

TEST_F(HardenedServerTest, FailuresForOneIdFromOnePcSlowThatPcDownForThatId) {
    start(false, "테스트치과", {"second"});
    constexpr const char* PC = "127.0.0.2";
    for (int i = 0; i < 5; ++i) ASSERT_EQ(login_from(inst.port, PC, "owner", "wrong-" + std::to_string(i)).status, 401) << i;
    // From then on each failure doubles the wait before the next try: a
    // slowing delay, not a lock-out.
    std::vector<int> waits;
    for (int round = 0; round < 3; ++round) {
        const LoginAnswer held = login_from(inst.port, PC, "owner", "right-password");
        ASSERT_EQ(held.status, 429) << round;
        EXPECT_NE(held.body.find("이 PC에서 로그인에 여러 번 실패했습니다. " + held.retry_after + "초 뒤에"),
                  std::string::npos) << held.body;
        waits.push_back(std::stoi(held.retry_after));
        std::this_thread::sleep_for(std::chrono::seconds(waits.back()) + 200ms);
        if (round < 2) {
            EXPECT_EQ(login_from(inst.port, PC, "owner", "wrong-again").status, 401) << round;
        }
    }
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4}));
    // Another id from the same PC is not held up by it; once the wait is over
    // the right password works there again.
    EXPECT_EQ(login_from(inst.port, PC, "second", "second-password").status, 303);
    EXPECT_EQ(login_from(inst.port, PC, "owner", "right-password").status, 303);
}

TEST_F(HardenedServerTest, AGuesserOnAnotherPcNeverKeepsTheOwnerOut) {
    start(false);
    // The guesser keeps trying the owner's id from its PC ...
    constexpr const char* GUESSER = "127.0.0.2";
    constexpr const char* OWNER = "127.0.0.3";
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
        const int status = login_from(inst.port, GUESSER, "owner", "guess-" + std::to_string(i)).status;
        ASSERT_TRUE(status == 401 || status == 429) << status;
        refused += status == 429;
    }
    EXPECT_GT(refused, 0) << "the guesser was never slowed down";
    // ... and the owner, on another PC, signs in at once, with or without a typo.
    EXPECT_EQ(login_from(inst.port, OWNER, "owner", "typo").status, 401);
    EXPECT_EQ(login_from(inst.port, OWNER, "owner", "right-password").status, 303);
    EXPECT_EQ(login_from(inst.port, GUESSER, "owner", "right-password").status, 429);
}

TEST_F(HardenedServerTest, RepeatedFailuresFromOnePcSlowItWhateverTheId) {
    start(false);
    constexpr const char* PC = "127.0.0.2";
    for (int i = 0; i < 10; ++i) ASSERT_EQ(login_from(inst.port, PC, "guess-" + std::to_string(i), "password").status, 401) << i;
    EXPECT_EQ(login_from(inst.port, PC, "owner", "right-password").status, 429);
    // Only that PC.
    EXPECT_EQ(login_from(inst.port, "127.0.0.3", "owner", "right-password").status, 303);
}

TEST_F(HardenedServerTest, UnknownIdTakesAsLongAsAKnownOne) {
    const std::vector<std::string> known{"known-1", "known-2", "known-3"};
    start(false, "테스트치과", known);
    const auto time_of = [&](const std::string& id) {
        const auto t0 = Clock::now();
        auto res = login(id, "not-their-password");
        EXPECT_TRUE(res && res->status == 401) << id;
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    std::vector<double> known_ms, unknown_ms;
    // Taken in turn, so that a busy moment of the machine falls on both.
    for (std::size_t i = 0; i < known.size(); ++i) {
        known_ms.push_back(time_of(known[i]));
        unknown_ms.push_back(time_of("unknown-" + std::to_string(i)));
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    EXPECT_GE(median(unknown_ms), 0.3 * median(known_ms))
        << "unknown id " << median(unknown_ms) << " ms, known id " << median(known_ms) << " ms";
}

// ---------------------------------------------------------------- what every answer carries

std::string sha256_base64(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char out[64] = {};
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

TEST_F(HardenedServerTest, EveryAnswerForbidsFramingAndForeignContent) {
    start(false);
    const std::string token = session();
    ASSERT_FALSE(token.empty());
    const httplib::Headers signed_in{{"Cookie", "sv_session=" + token}};
    struct Case {
        const char* what;
        httplib::Result res;
    } cases[] = {
        {"login page", client().Get("/admin/login")},
        {"failed login", login("owner", "wrong")},
        {"dashboard", client().Get("/admin/", signed_in)},
        {"redirect", client().Get("/admin/")},
        {"health", client().Get("/health")},
        {"not found", client().Get("/nowhere")},
        {"foreign Host", client().Get("/admin/login", httplib::Headers{{"Host", "rebound.example"}})},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.res) << c.what;
        EXPECT_EQ(c.res->get_header_value("X-Frame-Options"), "DENY") << c.what;
        const std::string csp = c.res->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << c.what << ": " << csp;
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << c.what << ": " << csp;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << c.what << ": " << csp;
    }

    // A request the gate refuses itself carries them as well.
    Raw raw(inst.port);
    ASSERT_TRUE(raw.send("POST /admin/login HTTP/1.1\r\nHost: " + own_host() + "\r\n\r\n"));
    raw.read_answers(1, 3s);
    EXPECT_EQ(raw.got.rfind("HTTP/1.1 411", 0), 0u) << raw.got;
    EXPECT_NE(raw.got.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << raw.got;
    EXPECT_NE(raw.got.find("frame-ancestors 'none'"), std::string::npos) << raw.got;
}

TEST_F(HardenedServerTest, PagesKeepTheirStyleUnderThePolicy) {
    start(false);
    const std::string token = session();
    ASSERT_FALSE(token.empty());
    struct Case {
        const char* what;
        httplib::Result res;
    } cases[] = {
        {"login page", client().Get("/admin/login")},
        {"dashboard", client().Get("/admin/", httplib::Headers{{"Cookie", "sv_session=" + token}})},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.res) << c.what;
        ASSERT_EQ(c.res->status, 200) << c.what;
        const std::string& body = c.res->body;
        const auto open = body.find("<style>"), close = body.find("</style>");
        ASSERT_NE(open, std::string::npos) << c.what;
        ASSERT_NE(close, std::string::npos) << c.what;
        const std::string style = body.substr(open + 7, close - open - 7);
        const std::string csp = c.res->get_header_value("Content-Security-Policy");
        // The browser applies the inline style sheet only when the policy names its hash.
        EXPECT_NE(csp.find("style-src 'sha256-" + sha256_base64(style) + "'"), std::string::npos)
            << c.what << ": " << csp;
        EXPECT_NE(csp.find("form-action 'self'"), std::string::npos) << c.what << ": " << csp;
        // What the policy would block: scripts and style attributes.
        EXPECT_EQ(body.find("<script"), std::string::npos) << c.what;
        EXPECT_EQ(body.find(" style="), std::string::npos) << c.what;
        EXPECT_EQ(body.find("<style", close), std::string::npos) << c.what;
    }
}

// ---------------------------------------------------------------- the access log

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    return lines;
}

TEST_F(HardenedServerTest, ControlCharactersInThePathCannotForgeALogLine) {
    start(false);
    struct Case {
        const char* path;
        const char* mark;
        std::string line;  // what the log shows of it
    } cases[] = {
        {"/forged%0aGET%20/admin/%20200", "forged", "GET /forged\\x0aGET /admin/ 200 404"},
        {"/escaped%0d%1b[31m%7f%ff%c2%9b%5c", "escaped", "GET /escaped\\x0d\\x1b[31m\\x7f\\xff\\xc2\\x9b\\\\ 404"},
    };
    for (const auto& c : cases) {
        auto res = client().Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 404) << c.path;
    }
    // The line is written just after the answer.
    const auto logged = [&] {
        const std::string log = server->output();
        return std::all_of(std::begin(cases), std::end(cases),
                           [&](const Case& c) { return log.find(c.mark) != std::string::npos; });
    };
    const auto t0 = Clock::now();
    while (!logged() && since(t0) < 3s) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    const std::string log = server->output();
    const std::vector<std::string> lines = lines_of(log);

    for (const auto& c : cases) {
        std::vector<std::string> marked;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(marked),
                     [&](const std::string& l) { return l.find(c.mark) != std::string::npos; });
        EXPECT_EQ(marked, std::vector<std::string>{c.line}) << log;
    }
    // Nothing asked for the dashboard, so no line may say it was served.
    for (const auto& l : lines) EXPECT_NE(l.rfind("GET /admin/ ", 0), 0u) << l;
    for (char ch : log) {
        EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n')
            << "control byte " << int(ch) << " in the log";
    }
}

// ---------------------------------------------------------------- the installation folder given by the program

using SetBase = int (*)(const char*, char*, size_t);

class SetBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("SV_DATA_DIR");
        set_base = lib.symbol<SetBase>("sv_local_set_base");
    }
    void TearDown() override { unsetenv("SV_DATA_DIR"); }

    // 0 or the error text.
    std::optional<std::string> call(const char* folder) {
        char err[1024] = {};
        if (set_base(folder, err, sizeof err) == 0) return std::nullopt;
        return std::string(err);
    }

    Installation inst;
    sv::core::Library lib{inst.so};
    SetBase set_base = nullptr;
    TempDir base;
};

TEST_F(SetBaseTest, StoreLivesInTheGivenFolder) {
    EXPECT_EQ(call(base.path().c_str()), std::nullopt);
    auto comp = sv::core::load_component(inst.so);
    comp->register_clinic("BASE1", "치과", "");

    EXPECT_TRUE(sv::test::exists(base / "server_data/selvarin.db"));
    EXPECT_FALSE(sv::test::exists(inst.data()));
}

TEST_F(SetBaseTest, DataFolderOfTheEnvironmentStillComesFirst) {
    TempDir elsewhere;
    const std::string data = elsewhere / "data";
    setenv("SV_DATA_DIR", data.c_str(), 1);
    EXPECT_EQ(call(base.path().c_str()), std::nullopt);
    sv::core::load_component(inst.so)->register_clinic("ENV", "치과", "");

    EXPECT_TRUE(sv::test::exists(data + "/selvarin.db"));
    EXPECT_FALSE(sv::test::exists(base / "server_data"));
}

TEST_F(SetBaseTest, UnusableFolderIsRefusedAndChangesNothing) {
    sv::test::write_file(base / "a-file", "x");
    const std::string missing = base / "missing";
    const std::string file = base / "a-file";
    struct Case {
        const char* what;
        const char* folder;
        std::string message;
    } cases[] = {
        {"none", nullptr, "설치 폴더 값이 주어지지 않았습니다"},
        {"empty", "", "설치 폴더가 주어지지 않았습니다"},
        {"missing", missing.c_str(), "설치 폴더로 쓸 폴더가 없습니다: " + missing},
        {"a file", file.c_str(), "설치 폴더로 쓸 폴더가 없습니다: " + file},
    };
    for (const auto& c : cases) {
        const auto err = call(c.folder);
        ASSERT_TRUE(err) << c.what;
        EXPECT_NE(err->find(c.message), std::string::npos) << c.what << ": " << *err;
    }
    sv::core::load_component(inst.so)->register_clinic("OWN", "치과", "");
    EXPECT_TRUE(sv::test::exists(inst.data() + "/selvarin.db"));
}

TEST_F(SetBaseTest, StoreAlreadyInUseIsNotMoved) {
    sv::core::load_component(inst.so)->register_clinic("FIRST", "치과", "");
    const auto err = call(base.path().c_str());
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("로컬 저장소를 이미 " + inst.data() + " 폴더에서 쓰고 있어"), std::string::npos) << *err;
    // Its own folder again (written another way) moves nothing and is fine.
    EXPECT_EQ(call((inst.dir.path() + "/./").c_str()), std::nullopt);
}

TEST_F(SetBaseTest, ServerReadsItsConfigurationAndStoreFromTheGivenFolder) {
    // The account goes into the given folder's store; the component's own folder
    // has no configuration at all.
    EXPECT_EQ(call(base.path().c_str()), std::nullopt);
    auto comp = sv::core::load_component(inst.so);
    std::string error;
    ASSERT_TRUE(comp->user_create(comp->master_scope(), "owner", "right-password", "대표", true, error)) << error;
    inst.configure(false, "폴더치과", base.path());

    auto server = inst.start("server.log", base.path());
    ASSERT_TRUE(sv::test::wait_healthy(inst.port, *server)) << server->output();
    httplib::Client cli("127.0.0.1", inst.port);
    auto res = cli.Post("/admin/login", httplib::Params{{"user_id", "owner"}, {"password", "right-password"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_FALSE(sv::test::exists(inst.data()));
    EXPECT_FALSE(sv::test::exists(inst.dir / "sv_config.json"));
}

}  // namespace
