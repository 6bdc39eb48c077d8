// component(): found in the installation folder on first need, retried after
// a failure, and loaded once for every thread. One test per process, because
// the installation folder is fixed at the process's first look.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "component.hpp"
#include "errors.hpp"
#include "library.hpp"
#include "process.hpp"
#include "tempdir.hpp"

TEST(ComponentFirstUseTest, FailedLoadIsRetriedAndASuccessIsShared) {
    sv::test::TempDir base;
    sv::platform::set_env("SV_BASE", base.path());
    sv::platform::unset_env("SV_FAKE_ABI");

    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            sv::core::component();
            FAIL() << "loaded from an empty installation folder";
        } catch (const sv::core::ComponentError& e) {
            EXPECT_NE(std::string(e.what()).find(base / sv::platform::library_file_name("sv_local")), std::string::npos) << e.what();
        }
    }

    std::filesystem::copy_file(SV_FAKE_COMPONENT, base / sv::platform::library_file_name("sv_local"));
    std::vector<sv::core::Component*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &sv::core::component(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<sv::core::Component*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(sv::core::component().clinic_api_key("Q"), "key-Q");
}
