// The "--service" role of the real executable, started as the task scheduler
// starts it, with SV_BASE at a set-up installation folder.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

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
std::unique_ptr<sv_test::ChildProcess> start_service(const sv_test::TempDir& base, std::string exe = "") {
    if (exe.empty()) exe = out_dir() + "/selvarin";
    return std::make_unique<sv_test::ChildProcess>(
        std::vector<std::string>{exe, "--service"},
        std::map<std::string, std::optional<std::string>>{{"SV_BASE", base.path()}, {"SV_DATA_DIR", std::nullopt}},
        base / "service.log");
}

void write_config(const sv_test::TempDir& base, int port) {
    sv_test::write_file(base / "sv_config.json", "{\r\n  \"clinic_code\": \"SVC1\",\r\n  \"clinic_name\": \"서비스치과\",\r\n"
                                                  "  \"port\": " + std::to_string(port) + ",\r\n  \"lan\": false\r\n}");
}

TEST(ServiceRoleTest, ServesUntilSigtermThenEndsWithZero) {
    ASSERT_FALSE(out_dir().empty()) << "SV_OUT_DIR is not set";
    sv_test::TempDir base;
    const int port = sv_test::free_port();
    write_config(base, port);
    fs::copy_file(out_dir() + "/sv_local.so", base / "sv_local.so");

    auto service = start_service(base);
    ASSERT_TRUE(sv_test::wait_healthy(port, *service)) << service->output();
    service->signal(SIGTERM);
    const auto status = service->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << service->output();
    // The store lives in the installation folder's server_data.
    EXPECT_TRUE(sv_test::exists(base / "server_data/selvarin.db"));
}

TEST(ServiceRoleTest, AComponentFromTheResourceFolderWorksInTheInstallationFolder) {
    ASSERT_FALSE(out_dir().empty()) << "SV_OUT_DIR is not set";
    // The component lives only beside the executable; SV_BASE holds the set-up.
    sv_test::TempDir base;
    const int port = sv_test::free_port();
    write_config(base, port);
    auto service = start_service(base);
    ASSERT_TRUE(sv_test::wait_healthy(port, *service)) << service->output();
    EXPECT_TRUE(sv_test::exists(base / "server_data/selvarin.db"));
    service->signal(SIGTERM);
    EXPECT_TRUE(service->wait_for(std::chrono::seconds(60)));
}

TEST(ServiceRoleTest, FailuresEndNonZeroWithTheMessage) {
    ASSERT_FALSE(out_dir().empty()) << "SV_OUT_DIR is not set";
    // A copy of the executable in a folder of its own, so that neither the
    // installation folder nor the resource folder holds a component.
    sv_test::TempDir program;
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
        sv_test::TempDir base;
        if (c.component) fs::copy_file(out_dir() + "/sv_local.so", base / "sv_local.so");
        else write_config(base, sv_test::free_port());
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
