// Server and client set-up against the fake component, real files in temporary
// folders and real HTTP servers on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(sv_test::utf8_of(e.path().filename()));
    return names;
}

const char* const KEY_FILE = "secrets/server_private.pem";
const char* const AGENT_FILE = "에이전트설정.json";

// A file's bytes, or null when it is not there.
json content_or_null(const std::string& path) { return exists(path) ? json(read_file(path)) : json(nullptr); }

// The name of the file a "... 파일을 쓰지 못했습니다: ..." message names, without its folder.
std::string file_named(const std::string& msg) {
    const auto end = msg.find(" 파일을 쓰지 못했습니다");
    if (end == std::string::npos) return "";
    const std::string path = msg.substr(0, end);
    return path.substr(path.rfind('/') + 1);
}

#ifndef _WIN32
// Runs `body` in a child process with a mount namespace of its own (call it
// while this process has no other thread: the child of a threaded process may
// hang on a lock one of them held), in which
// `folders` (with what they hold) are on one small tmpfs that has `free_pages`
// pages of 4 KiB left: a disk that fills at a chosen write. What `body` returns
// comes back; nullopt when such a namespace cannot be had here (it needs root).
std::optional<json> on_full_disk(const std::vector<std::string>& folders, int free_pages,
                                 const std::function<json()>& body) {
    TempDir disk, out;
    const std::string result = out / "result.json";
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        try {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
                _exit(77);
            for (std::size_t i = 0; i < folders.size(); ++i) {
                const std::string copy = disk / std::to_string(i);
                std::filesystem::create_directory(copy);
                std::filesystem::copy(folders[i], copy,
                                      std::filesystem::copy_options::recursive |
                                          std::filesystem::copy_options::copy_symlinks);
                if (mount(copy.c_str(), folders[i].c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
            }
            const int fd = ::open((disk / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
            static const char block[4096] = {};
            while (::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
            }
            const off_t full = ::lseek(fd, 0, SEEK_END);
            if (::ftruncate(fd, full - static_cast<off_t>(free_pages) * 4096) != 0) _exit(1);
            ::close(fd);
            write_file(result, body().dump());
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 77) return std::nullopt;
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) throw std::runtime_error("the full-disk child failed");
    return json::parse(read_file(result));
}
#endif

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
        {"a folder", [](const std::string& key) { std::filesystem::create_directory(sv_test::fs_path(key)); },
         " 이(가) 파일이 아니라 폴더여서"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(sv_test::fs_path(base / "secrets"));
        std::filesystem::create_directory(sv_test::fs_path(base / "secrets"));
        const std::string key = base / KEY_FILE;
        c.make(key);
        try {
            run("abc1", "치과", "admin", "password");
            ADD_FAILURE() << "no error";
        } catch (const sv_app::ConfigError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(key + c.says + " 암호화 열쇠로 쓸 수 없습니다", 0), 0u) << e.what();
        }
        EXPECT_TRUE(fake.calls().empty());
        EXPECT_FALSE(exists(base / AGENT_FILE));
        // Left as it was.
        EXPECT_EQ(std::filesystem::is_directory(sv_test::fs_path(key)), std::string(c.what) == "a folder");
        EXPECT_TRUE(std::filesystem::is_directory(sv_test::fs_path(key)) || read_file(key).empty());
    }
}

TEST_F(SetupServerTest, FullCaseMappingComesBeforeTheAsciiCheck) {
    ASSERT_EQ(run("\u3000straße1\t", "치과", "admin", "password").at("ok"), true);
    EXPECT_EQ(sv_app::read_json(base / "sv_config.json").at("clinic_code"), "STRASSE1");
}

TEST_F(SetupServerTest, LoadsTheStoreAfterKeyAndEnvironmentBeforeTheInstallationFiles) {
    EnvVar stale("SV_CLINIC_CODE", "OLD");
    bool ready = false, files_untouched = false;
    const json result = sv_setup::detail::setup_server(
        "abc1", "치과", "admin", "password", 8100, false, "https://c.example", base.path(),
        [&]() -> sv_app::Component& {
            const char* code = std::getenv("SV_DATA_DIR");
            ready = exists(base / KEY_FILE) && std::string(std::getenv("SV_CLINIC_CODE")) == "ABC1" && code &&
                    std::string(code) == base / "server_data" &&
                    std::string(std::getenv("DENTWEB_HIDE_MOCK")) == "1";
            // The PC becomes the server PC only once the store has done its part.
            files_untouched = !exists(base / "sv_config.json") && !exists(base / AGENT_FILE);
            return *fake.component;
        });
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_TRUE(ready);
    EXPECT_TRUE(files_untouched);
}

TEST_F(SetupServerTest, SecondRunKeepsTheKeyAndTheExistingAccount) {
    ASSERT_EQ(run("abc1", "치과", "admin", "password").at("ok"), true);
    const std::string key = read_file(base / KEY_FILE);

    EnvVar fail("SV_FAKE_FAIL", "user_exists");  // as the component answers for an id that is taken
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

TEST_F(SetupServerTest, ArrayAgentSettingsAreRefusedBeforeAnythingIsDone) {
    const std::string array = "[\r\n  1,\r\n  2\r\n]";
    write_file(base / AGENT_FILE, array);
    try {
        run("abc1", "치과", "admin", "password");
        ADD_FAILURE() << "no ConfigError";
    } catch (const sv_app::ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), base / AGENT_FILE + " 파일의 내용이 JSON 객체가 아니어서 고쳐 쓸 수 없습니다");
    }
    EXPECT_EQ(read_file(base / AGENT_FILE), array);
    EXPECT_TRUE(fake.calls().empty());  // the clinic is not registered either
    EXPECT_FALSE(exists(base / "sv_config.json"));
    EXPECT_FALSE(exists(base / KEY_FILE));
}

// What a server PC set up before holds: odd but valid content, kept byte for byte.
const std::string OLD_CONFIG = "\xEF\xBB\xBF{\"clinic_code\": \"OLD1\", \"port\": 8100}\n";
const std::string OLD_AGENT = "{\r\n  \"clinic_code\": \"OLD1\",\r\n  \"db_password\": \"비밀\"\r\n}";

TEST_F(SetupServerTest, FailuresLeaveTheInstallationFilesAsTheyWere) {
    struct Case {
        const char* fail;  // SV_FAKE_FAIL
        bool thrown;       // an error, not a result object
    };
    const Case cases[] = {{"register_clinic", true}, {"clinic_api_key", true}, {"master_scope", true},
                          {"user_create", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        write_file(base / "sv_config.json", OLD_CONFIG);
        write_file(base / AGENT_FILE, OLD_AGENT);
        EnvVar fail("SV_FAKE_FAIL", c.fail);
        if (c.thrown) {
            EXPECT_THROW(run("abc1", "치과", "admin", "password"), sv_app::ComponentError);
        } else {
            // No owner account: nobody could sign in, so the set-up has failed.
            EXPECT_EQ(run("abc1", "치과", "admin", "password"),
                      (json{{"ok", false},
                            {"msg", "대표 계정을 만들지 못했습니다(가짜 실패: user_create) — 설정을 마치지 않았습니다. "
                                    "원인을 해결한 뒤 다시 설정하세요"}}));
        }
        EXPECT_EQ(read_file(base / "sv_config.json"), OLD_CONFIG);
        EXPECT_EQ(read_file(base / AGENT_FILE), OLD_AGENT);
        EXPECT_TRUE(exists(base / KEY_FILE));  // created once, and it stays
        for (const auto& name : folder_entries(base.path()))
            EXPECT_EQ(name.find(".sv-keep"), std::string::npos) << name;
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
        EXPECT_EQ(sv_app::read_json(base / "sv_config.json").at("port"), port);
    }
}

TEST_F(SetupServerTest, UnwritableFolderIsAWriteError) {
    write_file(base / "file", "");
    const std::string inside_a_file = base / "file/sub";
    try {
        sv_setup::detail::setup_server("abc1", "치과", "admin", "password", 8100, false, "", inside_a_file,
                                       [this]() -> sv_app::Component& { return *fake.component; });
        ADD_FAILURE() << "no WriteError";
    } catch (const sv_app::WriteError& e) {
        // The lock is the first thing the set-up needs of the folder.
        EXPECT_EQ(std::string(e.what()), "설치 폴더 " + inside_a_file +
                                             " 를 설정에 쓸 수 없습니다(잠그지 못했습니다): 경로 중간에 폴더가 아닌 파일이 있습니다");
    }
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SetupServerTest, LanSharingUsesTheLanAddress) {
    const json result = run("abc1", "치과", "admin", "password", 8100, true);
    const std::string url = result.at("url");
    EXPECT_EQ(url, "http://" + sv_setup::lan_ip() + ":8100");
    EXPECT_EQ(sv_app::read_json(base / AGENT_FILE).at("central_url"), url);
    EXPECT_EQ(sv_app::read_json(base / "sv_config.json").at("lan"), true);
}

TEST_F(SetupServerTest, OwnerAccountFailuresOtherThanAnExistingIdFailTheSetUp) {
    struct Case {
        const char* fail;  // SV_FAKE_FAIL for user_create
        bool ok;
    };
    for (const Case& c : {Case{"user_exists", true}, Case{"user_create", false}}) {
        SCOPED_TRACE(c.fail);
        for (const char* f : {"sv_config.json", AGENT_FILE}) std::filesystem::remove(sv_test::fs_path(base / f));
        EnvVar fail("SV_FAKE_FAIL", c.fail);
        const json r = run("abc1", "치과", "admin", "password");
        EXPECT_EQ(r.at("ok"), c.ok) << r.dump();
        EXPECT_EQ(exists(base / "sv_config.json"), c.ok);
        EXPECT_EQ(exists(base / AGENT_FILE), c.ok);
    }
    EXPECT_TRUE(sv_setup::detail::account_exists("이미 있는 아이디입니다: admin"));
    EXPECT_FALSE(sv_setup::detail::account_exists("계정 만들기: disk I/O error"));
    EXPECT_FALSE(sv_setup::detail::account_exists(""));
}

TEST_F(SetupServerTest, WaitsForAnotherSetUpAndIsRefusedWhenItDoesNotEnd) {
    write_file(base / "sv_config.json", OLD_CONFIG);
    write_file(base / AGENT_FILE, OLD_AGENT);
    {
        const sv_platform::InstallationLock other = sv_platform::lock_installation(base.path(), 0);
        ASSERT_TRUE(other);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run("abc1", "치과", "admin", "password"),
                  (json{{"ok", false}, {"msg", "다른 설정이 진행 중입니다 — 끝난 뒤 다시 시도하세요"}}));
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::duration<double>(sv_setup::detail::LOCK_WAIT_SECS - 0.1));
        EXPECT_EQ(read_file(base / "sv_config.json"), OLD_CONFIG);
        EXPECT_EQ(read_file(base / AGENT_FILE), OLD_AGENT);
        EXPECT_FALSE(exists(base / KEY_FILE));
        EXPECT_TRUE(fake.calls().empty());
    }
    // One that ends while the second waits lets it go ahead.
    sv_platform::InstallationLock other = sv_platform::lock_installation(base.path(), 0);
    std::thread ends([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other = sv_platform::InstallationLock();
    });
    EXPECT_EQ(run("abc1", "치과", "admin", "password").at("ok"), true);
    ends.join();
    EXPECT_EQ(sv_app::read_json(base / "sv_config.json").at("clinic_code"), "ABC1");
}

TEST_F(SetupServerTest, TwoSetUpsAtOnceRunOneAfterTheOther) {
    // The first one dwells in the store; the second must not start meanwhile.
    std::atomic<bool> first_in_store{false};
    std::chrono::steady_clock::time_point first_left_store, second_in_store;
    json first, second;
    std::thread a([&] {
        first = sv_setup::detail::setup_server("aaa1", "에이치과", "admin", "password", 8101, false, "", base.path(),
                                               [&]() -> sv_app::Component& {
                                                   first_in_store = true;
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(400));
                                                   first_left_store = std::chrono::steady_clock::now();
                                                   return *fake.component;
                                               });
    });
    while (!first_in_store) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    second = sv_setup::detail::setup_server("bbb2", "비치과", "admin", "password", 8102, false, "", base.path(),
                                            [&]() -> sv_app::Component& {
                                                second_in_store = std::chrono::steady_clock::now();
                                                return *fake.component;
                                            });
    a.join();
    EXPECT_EQ(first.at("ok"), true);
    EXPECT_EQ(second.at("ok"), true);
    EXPECT_GT(second_in_store, first_left_store);
    // The files are the second's, both of them.
    EXPECT_EQ(sv_app::read_json(base / "sv_config.json").at("clinic_code"), "BBB2");
    EXPECT_EQ(sv_app::read_json(base / AGENT_FILE).at("clinic_code"), "BBB2");
    EXPECT_EQ(sv_app::read_json(base / AGENT_FILE).at("central_url"), "http://127.0.0.1:8102");
}

#ifndef _WIN32
TEST_F(SetupServerTest, FullDiskAtEachWriteLeavesTheFilesAsTheyWere) {
    write_file(base / "sv_config.json", OLD_CONFIG);
    write_file(base / AGENT_FILE, OLD_AGENT);
    std::set<std::string> failed_at;
    bool succeeded = false;
    for (int free = 0; free <= 8 && !succeeded; ++free) {
        SCOPED_TRACE(free);
        const auto got = on_full_disk({base.path()}, free, [&] {
            json r = json::object();
            try {
                r["result"] = run("abc1", "치과", "admin", "password");
            } catch (const std::exception& e) {
                r["error"] = e.what();
            }
            r["config"] = content_or_null(base / "sv_config.json");
            r["agent"] = content_or_null(base / AGENT_FILE);
            r["entries"] = folder_entries(base.path());
            return r;
        });
        if (!got) GTEST_SKIP() << "no mount namespace of its own here";
        if (got->contains("error")) {
            const std::string msg = got->at("error");
            EXPECT_NE(msg.find("디스크 공간이 부족합니다"), std::string::npos) << msg;
            failed_at.insert(file_named(msg));
            EXPECT_EQ(got->at("config"), OLD_CONFIG);
            EXPECT_EQ(got->at("agent"), OLD_AGENT);
            for (const std::string name : got->at("entries")) EXPECT_EQ(name.find(".sv-keep"), std::string::npos);
        } else {
            EXPECT_EQ(got->at("result").at("ok"), true);
            EXPECT_NE(got->at("config"), OLD_CONFIG);
            EXPECT_NE(got->at("agent"), OLD_AGENT);
            succeeded = true;
        }
    }
    EXPECT_TRUE(succeeded);
    // The disk filled at every write of the set-up in turn.
    EXPECT_EQ(failed_at, (std::set<std::string>{"server_private.pem", AGENT_FILE, "sv_config.json"}));
}
#endif

// ------------------------------------------------------------------ one set-up at a time, all or nothing

TEST(InstallationLock, OneHolderAtATimeAmongThreads) {
    TempDir base;
    sv_platform::InstallationLock first = sv_platform::lock_installation(base.path(), 0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(sv_platform::lock_installation(base.path(), 0));  // in the same thread, too
    std::thread([&] { EXPECT_FALSE(sv_platform::lock_installation(base.path(), 0.2)); }).join();
    sv_platform::InstallationLock moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from handle holds nothing
    EXPECT_TRUE(moved);
    EXPECT_FALSE(sv_platform::lock_installation(base.path(), 0));

    // A holder that lets go while another waits: the waiter has it then.
    std::thread lets_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        moved = sv_platform::InstallationLock();
    });
    const auto start = std::chrono::steady_clock::now();
    const sv_platform::InstallationLock waited = sv_platform::lock_installation(base.path(), 5);
    const auto took = std::chrono::steady_clock::now() - start;
    lets_go.join();
    EXPECT_TRUE(waited);
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(4));

    EXPECT_THROW(sv_platform::lock_installation(base / "없는 폴더", 0), std::system_error);
}

#ifndef _WIN32
TEST(InstallationLock, LockFileIsNeverTakenThroughALink) {
    TempDir base, elsewhere;
    write_file(elsewhere / "victim", "data");
    std::filesystem::create_symlink(elsewhere / "victim", base / ".sv-setup.lock");
    EXPECT_THROW(sv_platform::lock_installation(base.path(), 0), std::system_error);
    EXPECT_EQ(read_file(elsewhere / "victim"), "data");
}
#endif

TEST(ReplaceAllOrNone, PutsEveryFileBackWhenTheWritesFail) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        bool replace_link;  // the writes replace the link itself instead of writing through it
    };
    for (const Case& c : {Case{"written through the link", false}, Case{"the link replaced", true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string plain = dir / "plain.json", missing = dir / "missing.json", link = dir / "link.json",
                          target = dir / "target.json";
        write_file(plain, "old plain");
        fs::permissions(sv_test::fs_path(plain), fs::perms(0640));
        write_file(target, "old target");
        fs::create_symlink("target.json", sv_test::fs_path(link));
        auto writes = [&] {
            sv_platform::write_file_atomic(plain, "new plain");
            sv_platform::write_file_atomic(missing, "new");
            if (c.replace_link) {
                fs::remove(sv_test::fs_path(link));
                write_file(link, "a file now");
            } else {
                sv_platform::write_file_atomic(link, "new through the link");
            }
            throw sv_app::ConfigError("늦은 실패");
        };
        EXPECT_THROW(sv_setup::detail::replace_all_or_none({plain, missing, link}, writes), sv_app::ConfigError);
        EXPECT_EQ(read_file(plain), "old plain");
        EXPECT_EQ(fs::status(sv_test::fs_path(plain)).permissions(), fs::perms(0640));
        EXPECT_FALSE(exists(missing));
        EXPECT_TRUE(fs::is_symlink(sv_test::fs_path(link)));
        EXPECT_EQ(fs::read_symlink(sv_test::fs_path(link)), "target.json");
        EXPECT_EQ(read_file(target), "old target");
        const auto left = folder_entries(dir.path());
        EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
                  (std::set<std::string>{"plain.json", "link.json", "target.json"}));
    }

    // When they succeed the new content stays, with nothing left beside it.
    TempDir dir;
    write_file(dir / "a.json", "old");
    sv_setup::detail::replace_all_or_none({dir / "a.json", dir / "b.json"}, [&] {
        sv_platform::write_file_atomic(dir / "a.json", "new a");
        sv_platform::write_file_atomic(dir / "b.json", "new b");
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
        sv_setup::detail::replace_all_or_none({file}, [&] {
            // Something put a folder with content where the file was.
            std::filesystem::remove(sv_test::fs_path(file));
            std::filesystem::create_directory(sv_test::fs_path(file));
            write_file(dir / "a.json/x", "");
            throw sv_app::ConfigError("늦은 실패");
        });
        ADD_FAILURE() << "no error";
    } catch (const sv_app::WriteError& e) {
        const std::string head = "늦은 실패 — 또한 " + file + " 파일을 설정 전 내용으로 되돌리지 못했습니다: ";
        EXPECT_EQ(std::string(e.what()).substr(0, head.size()), head) << e.what();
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
    TempDir home;  // the user's home: the desktop folder is in it
    EnvVar home_env{"HOME", home.path()};
    EnvVar config_env{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(SetupClientTest, RecordsTheServerAndWritesTheShortcut) {
    HealthServer server(200);
    const json result = sv_setup::setup_client(" " + server.address() + "// ", " ab1 ", base.path(), true);
    const std::string url = "http://" + server.address();
    const std::string link = result.value("shortcut", "");
    EXPECT_EQ(result, (json{{"ok", true}, {"msg", "서버 연결 OK"}, {"url", url}, {"shortcut", link}}));
    EXPECT_EQ(link.rfind(home.path() + "/", 0), 0u) << link;  // on the user's desktop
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
    EXPECT_EQ(sv_app::mode(base / "sv_config.json", base / AGENT_FILE), sv_app::Role::client);
    EXPECT_EQ(sv_app::server_url(base / "sv_config.json", base / AGENT_FILE), url);
}

TEST_F(SetupClientTest, RedirectsAreFollowedAndTheShortcutIsOptional) {
    HealthServer server(302);
    const json result = sv_setup::setup_client(server.address(), "", base.path(), false);
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_EQ(result.at("shortcut"), "");
    EXPECT_TRUE(folder_entries(home.path()).empty());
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
        {0, "서버에 연결되지 않습니다(연결 거부)"},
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
        EXPECT_TRUE(folder_entries(home.path()).empty());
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
    EXPECT_TRUE(folder_entries(home.path()).empty());
}

TEST_F(SetupClientTest, ShortcutThatCannotBeWrittenPutsTheAgentSettingsBack) {
    HealthServer server(200);
    const std::string old = "{\r\n  \"clinic_code\": \"OLD1\",\r\n  \"db_password\": \"비밀\"\r\n}";
    write_file(base / AGENT_FILE, old);
    write_file(home / "Desktop", "a file where the desktop folder goes");
    EXPECT_THROW(sv_setup::setup_client(server.address(), "ab1", base.path(), true), sv_app::WriteError);
    EXPECT_EQ(read_file(base / AGENT_FILE), old);
    // And with no agent settings before, none after.
    std::filesystem::remove(sv_test::fs_path(base / AGENT_FILE));
    EXPECT_THROW(sv_setup::setup_client(server.address(), "ab1", base.path(), true), sv_app::WriteError);
    EXPECT_FALSE(exists(base / AGENT_FILE));
}

TEST_F(SetupClientTest, IsRefusedWhileAnotherSetUpHoldsTheFolder) {
    HealthServer server(200);
    const sv_platform::InstallationLock other = sv_platform::lock_installation(base.path(), 0);
    ASSERT_TRUE(other);
    EXPECT_EQ(sv_setup::setup_client(server.address(), "ab1", base.path(), true),
              (json{{"ok", false}, {"msg", "다른 설정이 진행 중입니다 — 끝난 뒤 다시 시도하세요"}}));
    EXPECT_FALSE(exists(base / AGENT_FILE));
    EXPECT_TRUE(folder_entries(home.path()).empty());
}

#ifndef _WIN32
TEST_F(SetupClientTest, FullDiskAtEachWriteLeavesTheAgentSettingsAsTheyWere) {
    const std::string old = "{\r\n  \"clinic_code\": \"OLD1\",\r\n  \"db_password\": \"비밀\"\r\n}";
    write_file(base / AGENT_FILE, old);
    const std::string link = home / "Desktop/셀바린.desktop";
    std::set<std::string> failed_at;
    bool succeeded = false;
    for (int free = 0; free <= 6 && !succeeded; ++free) {
        SCOPED_TRACE(free);
        const auto got = on_full_disk({base.path(), home.path()}, free, [&] {
            // Started in the child: a process must not fork while other threads
            // run (one of them may hold a lock the child would wait on for ever).
            HealthServer server(200);
            json r = json::object();
            try {
                r["result"] = sv_setup::setup_client(server.address(), "ab1", base.path(), true);
            } catch (const std::exception& e) {
                r["error"] = e.what();
            }
            r["agent"] = content_or_null(base / AGENT_FILE);
            r["shortcut"] = exists(link);
            return r;
        });
        if (!got) GTEST_SKIP() << "no mount namespace of its own here";
        if (got->contains("error")) {
            const std::string msg = got->at("error");
            EXPECT_NE(msg.find("디스크 공간이 부족합니다"), std::string::npos) << msg;
            failed_at.insert(file_named(msg));
            EXPECT_EQ(got->at("agent"), old);
            EXPECT_EQ(got->at("shortcut"), false);
        } else {
            EXPECT_EQ(got->at("result").at("ok"), true);
            EXPECT_EQ(got->at("shortcut"), true);
            succeeded = true;
        }
    }
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(failed_at, (std::set<std::string>{AGENT_FILE, "셀바린.desktop"}));
}
#endif

// ------------------------------------------------------------------ desktop shortcut (freedesktop)

// A user's home with the desktop's settings in it: HOME points here and
// XDG_CONFIG_HOME is unset, so user-dirs.dirs is read from .config.
struct Home {
    TempDir dir;
    EnvVar home_env{"HOME", dir.path()};
    EnvVar config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvVar profile_env{"USERPROFILE", "/nowhere"};  // a Windows variable, ignored here

    std::string operator/(const std::string& name) const { return dir / name; }
    void user_dirs(const std::string& text) const {
        std::filesystem::create_directories(dir / ".config");
        write_file(dir / ".config/user-dirs.dirs", text);
    }
};

// A Desktop Entry read as the format defines it: a group header, then key=value
// lines whose values hold the escapes \s \n \t \r and \\.
struct Entry {
    std::vector<std::string> headers;
    std::vector<std::pair<std::string, std::string>> keys;  // in file order, unescaped

    explicit Entry(const std::string& text) {
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '[') {
                headers.push_back(line);
                continue;
            }
            const auto eq = line.find('=');
            if (eq == std::string::npos) throw std::runtime_error("not a key line: " + line);
            // Readers may trim the blanks around a value: those it holds must be escaped.
            std::string value = line.substr(eq + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            keys.emplace_back(line.substr(0, eq), unescape(value));
        }
    }
    std::vector<std::string> key_names() const {
        std::vector<std::string> names;
        for (const auto& [k, v] : keys) names.push_back(k);
        return names;
    }
    std::string at(const std::string& key) const {
        for (const auto& [k, v] : keys)
            if (k == key) return v;
        throw std::runtime_error("no key " + key);
    }
    static std::string unescape(const std::string& v) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] != '\\' || i + 1 == v.size()) {
                out += v[i];
                continue;
            }
            switch (v[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += std::string("\\") + v[i];
            }
        }
        return out;
    }
};

const std::vector<std::string> ENTRY_KEYS = {"Version", "Type", "Name", "URL", "Icon"};

TEST(DesktopShortcut, GoesToTheDesktopFolderThatUserDirsNames) {
    // As xdg-user-dirs-update writes it on a Korean desktop.
    const std::string korean =
        "# This file is written by xdg-user-dirs-update\n"
        "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
        "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
        "# absolute path. No other format is supported.\n"
        "# \n"
        "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/다운로드\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\n";
    struct Case {
        const char* what;
        std::optional<std::string> file;  // user-dirs.dirs; none when nullopt
        std::string folder;               // "~" is the home, "@" another folder
    };
    const Case cases[] = {
        {"no user-dirs.dirs", std::nullopt, "~/Desktop"},
        {"Korean desktop", korean, "~/바탕화면"},
        {"CR LF lines", "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\r\n", "~/바탕화면"},
        {"absolute path", "XDG_DESKTOP_DIR=\"@/desk\"\n", "@/desk"},
        {"shell escapes", "XDG_DESKTOP_DIR=\"$HOME/my \\\"desk\\\" \\\\ \\$x\"\n", "~/my \"desk\" \\ $x"},
        {"unquoted, indented, commented", "  XDG_DESKTOP_DIR=$HOME/Bureau  # mine\n", "~/Bureau"},
        {"the home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "~"},
        {"trailing slash", "XDG_DESKTOP_DIR=\"$HOME/desk/\"\n", "~/desk"},
        {"the last line counts", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", "~/b"},
        {"commented out", "#XDG_DESKTOP_DIR=\"$HOME/x\"\n", "~/Desktop"},
        {"other folders only", "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\n", "~/Desktop"},
        {"relative: not a form of the file", "XDG_DESKTOP_DIR=\"바탕화면\"\n", "~/Desktop"},
        {"another variable", "XDG_DESKTOP_DIR=\"$HOMEDIR/x\"\n", "~/Desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        TempDir other;
        auto fill = [&](std::string s) {
            for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, other.path());
            if (!s.empty() && s[0] == '~') s.replace(0, 1, home.dir.path());
            return s;
        };
        if (c.file) home.user_dirs(fill(*c.file));
        const std::string want = fill(c.folder) + "/셀바린.desktop";
        EXPECT_EQ(sv_platform::write_desktop_shortcut("셀바린", "http://a:1/admin/login"), want);
        EXPECT_TRUE(exists(want));
    }
}

TEST(DesktopShortcut, UserDirsIsReadFromAnAbsoluteConfigHome) {
    Home home;
    home.user_dirs("XDG_DESKTOP_DIR=\"$HOME/not-this\"\n");
    TempDir config;
    write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n");
    {
        EnvVar set("XDG_CONFIG_HOME", config.path());
        EXPECT_EQ(sv_platform::write_desktop_shortcut("셀바린", "http://a:1/"), home / "바탕화면/셀바린.desktop");
    }
    {
        EnvVar relative("XDG_CONFIG_HOME", "config");  // to be ignored, as unset
        EXPECT_EQ(sv_platform::write_desktop_shortcut("셀바린", "http://a:1/"), home / "not-this/셀바린.desktop");
    }
}

TEST(DesktopShortcut, IsAnExecutableLinkEntryWithLfLines) {
    Home home;
    const std::string path = sv_platform::write_desktop_shortcut("셀바린", "http://192.168.0.10:8100/admin/login");
    const std::string text = read_file(path);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    const Entry e(text);
    EXPECT_EQ(e.headers, std::vector<std::string>{"[Desktop Entry]"});
    EXPECT_EQ(e.key_names(), ENTRY_KEYS);
    EXPECT_EQ(e.at("Version"), "1.0");
    EXPECT_EQ(e.at("Type"), "Link");
    EXPECT_EQ(e.at("Name"), "셀바린");
    EXPECT_EQ(e.at("URL"), "http://192.168.0.10:8100/admin/login");
    EXPECT_FALSE(e.at("Icon").empty());

    // Executable, as GNOME and KDE want it, with execute rights where there are read rights.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(st.st_mode & 0111, (st.st_mode & 0444) >> 2);

    // A shortcut already there, made unexecutable by hand, is replaced whole and
    // executable again, keeping its owner-only rights.
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(sv_platform::write_desktop_shortcut("셀바린", "http://b:2/admin/login"), path);
    EXPECT_EQ(Entry(read_file(path)).at("URL"), "http://b:2/admin/login");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(folder_entries(home / "Desktop"), std::vector<std::string>{"셀바린.desktop"});
}

TEST(DesktopShortcut, NoNameOrAddressAddsALineOfItsOwn) {
    struct Case {
        std::string name, url;
    };
    const Case cases[] = {
        {"셀바린\nExec=sh -c 'rm -rf ~'", "http://a:1/admin/login"},
        {"셀바린", "http://a:1/\nType=Application\nExec=evil"},
        {"셀바린", "http://a:1/\r\n[Desktop Action x]\r\nExec=evil"},
        {"셀바린\\", "http://a:1/\\nExec=evil\\"},  // a backslash before "n" stays two characters
        {" 셀바린\t", "\thttp://a:1/ "},            // white space a reader would trim
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " | " + c.url);
        Home home;
        const std::string path = sv_platform::write_desktop_shortcut(c.name, c.url);
        EXPECT_EQ(path, home / "Desktop/" + c.name + ".desktop");
        const Entry e(read_file(path));
        EXPECT_EQ(e.headers, std::vector<std::string>{"[Desktop Entry]"});
        EXPECT_EQ(e.key_names(), ENTRY_KEYS);
        EXPECT_EQ(e.at("Type"), "Link");
        EXPECT_EQ(e.at("Name"), c.name);
        EXPECT_EQ(e.at("URL"), c.url);
    }
}

TEST(DesktopShortcut, NameThatIsNoFileNameIsRefusedBeforeAnythingIsWritten) {
    for (const std::string& name : std::vector<std::string>{"", "../셀바린", std::string("셀바\0린", 10)}) {
        SCOPED_TRACE(name);
        Home home;
        try {
            sv_platform::write_desktop_shortcut(name, "http://a:1/");
            ADD_FAILURE() << "written";
        } catch (const sv_platform::ShortcutError& e) {
            EXPECT_EQ(e.step, sv_platform::ShortcutStep::file);
            EXPECT_EQ(e.code(), std::errc::invalid_argument);
        }
        EXPECT_TRUE(folder_entries(home.dir.path()).empty());
    }
}

// What cannot be written is told by step, folder or file, and a code that
// compares with std::errc; the set-up turns it into its own message.
TEST(DesktopShortcut, FailuresNameTheFolderOrTheFile) {
    struct Case {
        const char* what;
        std::string desktop;  // in the home; "file:" makes it a file
        sv_platform::ShortcutStep step;
        std::string path;  // in the home
        std::errc code;
        std::string message;  // after the home's path and before the reason
    };
    const Case cases[] = {
        {"parent missing: only one level is made", "없는/바탕화면", sv_platform::ShortcutStep::folder,
         "없는/바탕화면", std::errc::no_such_file_or_directory, "/없는/바탕화면 폴더를 만들지 못했습니다: "},
        {"the desktop is a file", "file:바탕화면", sv_platform::ShortcutStep::file, "바탕화면/셀바린.desktop",
         std::errc::not_a_directory, "/바탕화면/셀바린.desktop 파일을 쓰지 못했습니다: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        const bool as_file = c.desktop.rfind("file:", 0) == 0;
        const std::string desktop = as_file ? c.desktop.substr(5) : c.desktop;
        home.user_dirs("XDG_DESKTOP_DIR=\"$HOME/" + desktop + "\"\n");
        if (as_file) write_file(home / desktop, "x");
        try {
            sv_platform::write_desktop_shortcut("셀바린", "http://a:1/");
            ADD_FAILURE() << "written";
        } catch (const sv_platform::ShortcutError& e) {
            EXPECT_EQ(e.step, c.step);
            EXPECT_EQ(e.path, home / c.path);
            EXPECT_EQ(e.code(), c.code);
        }
        try {
            sv_setup::shortcut("셀바린", "http://a:1/");
            ADD_FAILURE() << "written";
        } catch (const sv_app::WriteError& e) {
            const std::string msg = e.what();
            const std::string head = home.dir.path() + c.message;
            EXPECT_EQ(msg.substr(0, head.size()), head);
            EXPECT_GT(msg.size(), head.size());  // and a reason
        }
        if (as_file) {
            EXPECT_EQ(read_file(home / desktop), "x");
        }
        EXPECT_FALSE(exists(home / "없는"));
    }
}

}  // namespace
