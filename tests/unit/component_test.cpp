// Loading the local server component: the loader's errors and the way calls
// and answers cross the C boundary, against the fake component.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "component.hpp"
#include "errors.hpp"
#include "fake_log.hpp"
#include "library.hpp"
#include "loader_texts.hpp"
#include "process.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using sv::test::TempDir;
using sv::test::LoaderCase;

// The component's file name on this system.
const std::string LIB = sv::platform::library_file_name("sv_local");

std::string load_error(const std::string& path) {
    try {
        sv::core::load_component(path);
    } catch (const sv::core::ComponentError& e) {
        return e.what();
    }
    return "";
}

class FakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"SV_FAKE_FAIL", "SV_FAKE_ABI", "SV_FAKE_MAIN_STATUS", "SV_CLINIC_CODE", "SV_CENTRAL_URL",
                              "SV_TRUST_PROXY", "DENTWEB_DATA_DIR", "SV_DATA_DIR", "DENTWEB_HIDE_MOCK"}) {
            sv::platform::unset_env(v);
        }
        sv::platform::set_env("SV_FAKE_LOG", log);
    }
    void TearDown() override {
        for (const char* v : {"SV_FAKE_LOG", "SV_FAKE_FAIL", "SV_FAKE_ABI", "SV_FAKE_MAIN_STATUS", "SV_CLINIC_CODE"}) {
            sv::platform::unset_env(v);
        }
    }
    TempDir dir;
    std::string log = dir / "fake.log";
};

TEST(LoaderTest, FileThatCannotBeLoadedIsNamedWithTheLoadersText) {
    TempDir dir;
    fs::create_directories(dir / "broken");
    sv::test::write_file(dir / "broken/" + LIB, std::string(256, 'x'));  // long enough to be read as a library
    struct Case {
        std::string path, loader_text;
    } cases[] = {
        {dir / "missing/" + LIB, sv::test::loader_says(LoaderCase::missing)},
        {dir / "broken/" + LIB, sv::test::loader_says(LoaderCase::not_a_library)},
    };
    for (const auto& c : cases) {
        const std::string error = load_error(c.path);
        EXPECT_NE(error.find("로컬 서버 구성요소를 불러오지 못했습니다: " + c.path + " ("), std::string::npos) << error;
        EXPECT_NE(error.find(c.loader_text), std::string::npos) << error;
    }
}

TEST(LoaderTest, MissingSymbolIsNamedWithTheFile) {
    const std::string error = load_error(SV_ABI_ONLY_COMPONENT);
    EXPECT_NE(error.find("sv_local_main"), std::string::npos) << error;
    EXPECT_NE(error.find(SV_ABI_ONLY_COMPONENT), std::string::npos) << error;
    EXPECT_NE(error.find(sv::test::loader_says(LoaderCase::no_symbol)), std::string::npos) << error;
}

TEST_F(FakeTest, OtherAbiVersionIsRefused) {
    sv::platform::set_env("SV_FAKE_ABI", "2");
    const std::string error = load_error(SV_FAKE_COMPONENT);
    EXPECT_NE(error.find("버전이 맞지 않습니다: " + std::string(SV_FAKE_COMPONENT)), std::string::npos) << error;
    EXPECT_NE(error.find("ABI 버전 2"), std::string::npos) << error;
}

TEST_F(FakeTest, CallsReachTheComponentWithTheirArgumentsAndEnvironment) {
    sv::platform::set_env("SV_CLINIC_CODE", "ABC");
    sv::platform::set_env("SV_FAKE_MAIN_STATUS", "7");
    auto comp = sv::core::load_component(SV_FAKE_COMPONENT);

    comp->register_clinic("ABC", "새치과", "");
    EXPECT_EQ(comp->clinic_api_key("ABC"), "key-ABC");
    const std::string scope = comp->master_scope();
    EXPECT_EQ(scope, "fake-master");
    std::string error;
    EXPECT_TRUE(comp->user_create(scope, "owner", "비밀번호123", "대표", true, error)) << error;
    EXPECT_EQ(comp->local_main(), 7);

    const auto calls = sv::test::read_fake_log(log);
    ASSERT_EQ(sv::test::fake_call_names(log),
              (std::vector<std::string>{"register_clinic", "clinic_api_key", "master_scope", "user_create", "main"}));
    EXPECT_EQ(calls[0].args, nlohmann::json({"ABC", "새치과", ""}));
    EXPECT_EQ(calls[3].args, nlohmann::json({"fake-master", "owner", "비밀번호123", "대표", true}));
    EXPECT_EQ(calls[0].env["SV_CLINIC_CODE"], "ABC");
    EXPECT_TRUE(calls[0].env["SV_DATA_DIR"].is_null());
    EXPECT_EQ(calls[0].env.size(), 6u);
}

TEST_F(FakeTest, RefusalsCarryTheComponentsMessage) {
    sv::platform::set_env("SV_FAKE_FAIL", "register_clinic,clinic_api_key,user_create,master_scope");
    auto comp = sv::core::load_component(SV_FAKE_COMPONENT);

    EXPECT_THROW(
        {
            try {
                comp->register_clinic("ABC", "치과", "");
            } catch (const sv::core::ComponentError& e) {
                EXPECT_STREQ(e.what(), "가짜 실패: register_clinic");
                throw;
            }
        },
        sv::core::ComponentError);
    EXPECT_THROW(
        {
            try {
                comp->clinic_api_key("ABC");
            } catch (const sv::core::ComponentError& e) {
                EXPECT_STREQ(e.what(), "가짜 실패: clinic_api_key");
                throw;
            }
        },
        sv::core::ComponentError);
    std::string error;
    EXPECT_FALSE(comp->user_create("s", "owner", "pw", "대표", true, error));
    EXPECT_EQ(error, "가짜 실패: user_create");
    EXPECT_THROW(comp->master_scope(), sv::core::ComponentError);
}

TEST_F(FakeTest, WhetherAnAccountExistsIsAskedOnlyOfAComponentThatCanTell) {
    struct Case {
        const char* answer;  // SV_FAKE_USER_EXISTS
        std::optional<bool> exists;
    };
    auto comp = sv::core::load_component(SV_FAKE_COMPONENT);
    for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{"-1", std::nullopt}, Case{"7", std::nullopt}}) {
        SCOPED_TRACE(c.answer);
        sv::platform::set_env("SV_FAKE_USER_EXISTS", c.answer);
        EXPECT_EQ(comp->user_exists("fake-master", "owner"), c.exists);
    }
    sv::platform::unset_env("SV_FAKE_USER_EXISTS");
    const auto calls = sv::test::read_fake_log(log);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].call, "user_exists");
    EXPECT_EQ(calls[0].args, nlohmann::json({"fake-master", "owner"}));
    // An id cut short at a NUL would be another one: not asked.
    EXPECT_EQ(comp->user_exists("fake-master", std::string("own\0er", 6)), std::nullopt);
    EXPECT_EQ(sv::test::read_fake_log(log).size(), 4u);

    // A component made before the function cannot tell, and loads all the same.
    auto older = sv::core::load_component(SV_OLDER_FAKE_COMPONENT);
    EXPECT_EQ(older->user_exists("fake-master", "owner"), std::nullopt);
    EXPECT_EQ(older->clinic_api_key("X"), "key-X");
}

TEST_F(FakeTest, TextWithANulInsideIsRefusedBeforeTheCall) {
    auto comp = sv::core::load_component(SV_FAKE_COMPONENT);
    const std::string with_nul("pass\0word", 9);
    std::string error;
    EXPECT_FALSE(comp->user_create("s", "owner", with_nul, "대표", true, error));
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
    EXPECT_THROW(comp->register_clinic(std::string("A\0B", 3), "치과", ""), sv::core::ComponentError);
    EXPECT_TRUE(sv::test::read_fake_log(log).empty());
}

TEST_F(FakeTest, SearchPrefersTheInstallationFolderThenTheResourceFolder) {
    TempDir base, here;
    // Only the resource folder has it.
    fs::copy_file(SV_FAKE_COMPONENT, here / LIB);
    EXPECT_EQ(sv::core::detail::load_first(base.path(), here.path())->clinic_api_key("X"), "key-X");

    // The installation folder wins, and a broken one there is an error, not a quiet fallback.
    sv::test::write_file(base / LIB, "not a library");
    try {
        sv::core::detail::load_first(base.path(), here.path());
        FAIL() << "no error";
    } catch (const sv::core::ComponentError& e) {
        EXPECT_NE(std::string(e.what()).find(base / LIB), std::string::npos) << e.what();
    }
}

TEST_F(FakeTest, TheComponentIsToldTheInstallationFolderFirst) {
    // Wherever the library was found, it works in the installation folder
    // (SV_BASE may put that elsewhere); the resource folder is only where it lives.
    TempDir base, here;
    fs::copy_file(SV_FAKE_COMPONENT, here / LIB);
    const std::string told = dir / "base.log";
    sv::platform::set_env("SV_FAKE_BASE_LOG", told);
    auto c = sv::core::detail::load_first(base.path(), here.path());
    EXPECT_EQ(sv::test::read_file(told), base.path() + "\n");
    EXPECT_FALSE(sv::test::exists(log));  // before any call of the contract

    // Its refusal is an error with its message.
    sv::platform::set_env("SV_FAKE_FAIL", "set_base");
    try {
        sv::core::detail::load_first(base.path(), here.path());
        ADD_FAILURE() << "no error";
    } catch (const sv::core::ComponentError& e) {
        EXPECT_STREQ(e.what(), "가짜 실패: set_base");
    }
    sv::platform::unset_env("SV_FAKE_BASE_LOG");
}

TEST(LoaderTest, NeitherFolderHoldingItNamesBoth) {
    TempDir base, here;
    try {
        sv::core::detail::load_first(base.path(), here.path());
        FAIL() << "no error";
    } catch (const sv::core::ComponentError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(base / LIB), std::string::npos) << what;
        EXPECT_NE(what.find(here / LIB), std::string::npos) << what;
    }
}

TEST(LibraryTest, MovingHandsOverTheHandle) {
    sv::core::Library a(SV_FAKE_COMPONENT);
    sv::core::Library b(std::move(a));
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.path(), SV_FAKE_COMPONENT);
    EXPECT_EQ(b.symbol<int (*)()>("sv_local_abi_version")(), 1);
    EXPECT_THROW(a.symbol<int (*)()>("sv_local_abi_version"), sv::core::ComponentError);

    sv::core::Library c;
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
}

}  // namespace
