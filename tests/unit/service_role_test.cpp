// The "--service" role of the real executable, started as the task scheduler
// starts it, with SV_BASE at a set-up installation folder.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server_process.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;

std::string out_dir() {
    const char* dir = std::getenv("SV_OUT_DIR");
    return dir ? dir : "";
}

// `exe` defaults to the built executable, whose folder (the resource folder)
// also holds the built component.
std::unique_ptr<sv::test::ChildProcess> start_service(const sv::test::TempDir& base, std::string exe = "") {
    if (exe.empty()) exe = out_dir() + "/selvarin";
    return std::make_unique<sv::test::ChildProcess>(
        std::vector<std::string>{exe, "--service"},
        std::map<std::string, std::optional<std::string>>{{"SV_BASE", base.path()}, {"SV_DATA_DIR", std::nullopt}},
        base / "service.log");
}

void write_config(const sv::test::TempDir& base, int port) {
    sv::test::write_file(base / "sv_config.json", "{\r\n  \"clinic_code\": \"SVC1\",\r\n  \"clinic_name\": \"서비스치과\",\r\n"
                                                  "  \"port\": " + std::to_string(port) + ",\r\n  \"lan\": false\r\n}");
}

TEST(ServiceRoleTest, ServesUntilSigtermThenEndsWithZero) {
    ASSERT_FALSE(out_dir().empty()) << "SV_OUT_DIR is not set";
    sv::test::TempDir base;
    const int port = sv::test::free_port();
    write_config(base, port);
    fs::copy_file(out_dir() + "/sv_local.so", base / "sv_local.so");

    auto service = start_service(base);
    ASSERT_TRUE(sv::test::wait_healthy(port, *service)) << service->output();
    service->signal(SIGTERM);
    const auto status = service->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << service->output();
    // The store lives in the installation folder's server_data.
    EXPECT_TRUE(sv::test::exists(base / "server_data/selvarin.db"));
}

TEST(ServiceRoleTest, AComponentFromTheResourceFolderWorksInTheInstallationFolder) {
    ASSERT_FALSE(out_dir().empty()) << "SV_OUT_DIR is not set";
    // The component lives only beside the executable; SV_BASE holds the set-up.
    sv::test::TempDir base;
    const int port = sv::test::free_port();
    write_config(base, port);
    auto service = start_service(base);
    ASSERT_TRUE(sv::test::wait_healthy(port, *service)) << service->output();
    EXPECT_TRUE(sv::test::exists(base / "server_data/selvarin.db"));
    service->signal(SIGTERM);
    EXPECT_TRUE(service->wait_for(std::chrono::seconds(60)));
}

TEST(ServiceRoleTest, FailuresEndNonZeroWithTheMessage) {
    ASSERT_FALSE(out_dir().empty()) << "SV_OUT_DIR is not set";
    // A copy of the executable in a folder of its own, so that neither the
    // installation folder nor the resource folder holds a component.
    sv::test::TempDir program;
    fs::copy_file(out_dir() + "/selvarin", program / "selvarin");
    fs::permissions(program / "selvarin", fs::perms::owner_exec, fs::perm_options::add);

    struct Case {
        const char* what;
        bool component;
        std::string exe;
        std::vector<std::string> messages;
    } cases[] = {
        {"no component", false, program / "selvarin", {"ComponentError", "sv_local.so", program / "sv_local.so"}},
        {"not set up", true, "", {"서버 설정 파일을 열 수 없습니다"}},
    };
    for (const auto& c : cases) {
        sv::test::TempDir base;
        if (c.component) fs::copy_file(out_dir() + "/sv_local.so", base / "sv_local.so");
        else write_config(base, sv::test::free_port());
        auto service = start_service(base, c.exe);
        const auto status = service->wait_for(std::chrono::seconds(60));
        ASSERT_TRUE(status) << c.what;
        EXPECT_NE(*status, 0) << c.what;
        for (const auto& m : c.messages) {
            EXPECT_NE(service->output().find(m), std::string::npos) << c.what << ": " << service->output();
        }
        EXPECT_NE(service->output().find(base.path()), std::string::npos) << c.what << ": " << service->output();
    }
}

}  // namespace

namespace {

// Whether process `pid` has `file` open.
bool holds_open(pid_t pid, const std::string& file) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code gone;
        if (fs::read_symlink(e.path(), gone) == fs::path(file)) return true;
    }
    return false;
}

}  // namespace

TEST(ServiceRoleTest, AConfigurationThatIsNoFileOrFarTooLargeEndsItAtOnce) {
    ASSERT_FALSE(out_dir().empty()) << "SV_OUT_DIR is not set";
    // Read to its end, a pipe held the start (and its stop) for as long as nobody
    // wrote to it, and /dev/zero or a sparse file filled the memory; the store
    // as a pipe held every call.
    struct Case {
        const char* what;
        std::function<void(const std::string& cfg)> make;
        const char* says;
        const char* file = "sv_config.json";
    };
    const Case cases[] = {
        {"a pipe in the store's place", [](const std::string& db) { ASSERT_EQ(mkfifo(db.c_str(), 0644), 0); },
         "로컬 저장소 파일이 일반 파일이 아니어서 열지 않았습니다: ", "server_data/selvarin.db"},
        {"a pipe", [](const std::string& cfg) { ASSERT_EQ(mkfifo(cfg.c_str(), 0644), 0); },
         "서버 설정 파일이 일반 파일이 아니어서 읽지 않았습니다: "},
        {"a link to /dev/zero", [](const std::string& cfg) { fs::create_symlink("/dev/zero", cfg); },
         "서버 설정 파일이 일반 파일이 아니어서 읽지 않았습니다: "},
        {"a sparse file of 4 GiB",
         [](const std::string& cfg) {
             sv::test::write_file(cfg, "{\"port\": 8100, \"x\": \"");
             fs::resize_file(cfg, 4ull << 30);
         },
         "서버 설정 파일이 너무 커서(1 MiB 넘음) 읽지 않았습니다: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sv::test::TempDir base;
        if (std::string(c.file) != "sv_config.json") {
            write_config(base, sv::test::free_port());
            fs::create_directory(base / "server_data");
        }
        c.make(base / c.file);
        if (HasFatalFailure()) return;
        auto service = start_service(base);
        const auto status = service->wait_for(std::chrono::seconds(60));
        ASSERT_TRUE(status) << "still starting";
        EXPECT_EQ(*status, 1) << service->output();
        EXPECT_NE(service->output().find(c.says + (base / c.file)), std::string::npos) << service->output();
    }
}

TEST(ServiceRoleTest, ASigtermWhileItsStartIsHeldUpEndsItWithZero) {
    ASSERT_FALSE(out_dir().empty()) << "SV_OUT_DIR is not set";
    // Another process holds the store locked: the start waits in the store for
    // it. A stop asked for meanwhile ends the service, as at any other moment.
    sv::test::TempDir base;
    write_config(base, sv::test::free_port());
    fs::create_directory(base / "server_data");
    const std::string db = base / "server_data/selvarin.db";
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE t (x);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    auto service = start_service(base);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holds_open(service->pid(), db) && service->running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(holds_open(service->pid(), db)) << service->output();
    service->signal(SIGTERM);
    const auto status = service->wait_for(std::chrono::seconds(60));
    sqlite3_close(holder);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << service->output();
}
