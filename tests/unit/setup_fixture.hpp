// The set-up tests' fixtures: the fake component, the installation folders and
// a loopback health server. Shared by the portable tests (setup_test.cpp) and
// those of one system's own ways (linux/, windows/), which also say where the
// desktop is.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component.hpp"
#include "env_var.hpp"
#include "fake_log.hpp"
#include "http_fixture.hpp"
#include "os_facts.hpp"
#include "elevation.hpp"
#include "setup.hpp"
#include "tempdir.hpp"

namespace setup_fixture {

using json = nlohmann::ordered_json;
using sv::test::EnvVar;
using sv::test::exists;
using sv::test::read_file;
using sv::test::TempDir;
using sv::test::write_file;

// The fake component and the record of the calls it was given. Told the
// installation folder `base`, it records whether the configuration and key files
// were there at each call.
struct FakeStore {
    explicit FakeStore(const std::string& base, const std::string& library = SV_FAKE_COMPONENT)
        : component(sv::core::load_component(library, base)) {}

    TempDir dir;
    std::string log = dir / "calls.jsonl";
    EnvVar log_env{"SV_FAKE_LOG", log};
    EnvVar fail_env{"SV_FAKE_FAIL", std::nullopt};
    EnvVar exists_env{"SV_FAKE_USER_EXISTS", std::nullopt};
    std::unique_ptr<sv::core::Component> component;

    std::vector<sv::test::FakeCall> calls() const { return sv::test::read_fake_log(log); }
    std::vector<std::string> call_names() const { return sv::test::fake_call_names(log); }
    sv::test::FakeCall call(const std::string& name) const {
        for (const auto& c : calls())
            if (c.call == name) return c;
        throw std::runtime_error("no call " + name);
    }
};

inline std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sv::test::fs_path(dir))) names.push_back(sv::test::utf8_of(e.path().filename()));
    return names;
}

// Joined with the system's own separator, as the set-up names it.
inline const std::string KEY_FILE =
    std::string("secrets") + static_cast<char>(std::filesystem::path::preferred_separator) + "server_private.pem";
inline const char* const AGENT_FILE = "에이전트설정.json";

// A file's bytes, or null when it is not there.
inline json content_or_null(const std::string& path) { return exists(path) ? json(read_file(path)) : json(nullptr); }

// The name of the file a "... 파일을 쓰지 못했습니다: ..." message names, without its folder.
inline std::string file_named(const std::string& msg) {
    const auto end = msg.find(" 파일을 쓰지 못했습니다");
    if (end == std::string::npos) return "";
    const std::string path = msg.substr(0, end);
    return path.substr(path.rfind('/') + 1);
}

class SetupServerTest : public ::testing::Test {
protected:
    TempDir base;
    FakeStore fake{base.path()};

    json run(const std::string& code, const std::string& name, const std::string& uid, const std::string& pw,
             long long port = 8100, bool lan = false, const std::string& central = "https://central.example") {
        return run_with(*fake.component, code, name, uid, pw, port, lan, central);
    }
    json run_with(sv::core::Component& store, const std::string& code, const std::string& name, const std::string& uid,
                  const std::string& pw, long long port = 8100, bool lan = false,
                  const std::string& central = "https://central.example") {
        return sv::core::result_object(sv::core::setup::detail::setup_server(
            code, name, uid, pw, port, lan, central, base.path(),
            [&store]() -> sv::core::Component& { return store; }));
    }
};

// What a server PC set up before holds: odd but valid content, kept byte for byte.
inline const std::string OLD_CONFIG = "\xEF\xBB\xBF{\"clinic_code\": \"OLD1\", \"port\": 8100}\n";
inline const std::string OLD_AGENT = "{\r\n  \"clinic_code\": \"OLD1\",\r\n  \"db_password\": \"비밀\"\r\n}";

// An HTTP server on 127.0.0.1 answering "/health" with `status` (302: a redirect to a 200).
class HealthServer {
public:
    explicit HealthServer(int status)
        : server_([status](sv::test::Routes& s) {
              s.Get("/health", [status](const sv::test::Request&, sv::test::Response& res) {
                  if (status == 302)
                      res.set_redirect("/really");
                  else
                      res.status = status;
              });
              s.Get("/really", [](const sv::test::Request&, sv::test::Response& res) { res.status = 200; });
          }) {}
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

private:
    sv::test::HttpServer server_;
};

inline const std::string CONNECT_TAIL = ") — 서버 PC 가 켜져 있고 같은 네트워크인지, 방화벽 8100 이 열렸는지 확인하세요";

class SetupClientTest : public ::testing::Test {
protected:
    TempDir base;
    TempDir home;  // the user's home: the desktop folder is in it
    EnvVar home_env{"HOME", home.path()};
    EnvVar config_env{"XDG_CONFIG_HOME", std::nullopt};
};

// Where the client set-up's shortcut goes for the user whose home folder is
// `home` (as the fixture sets it): the folder, with its final separator.
std::string desktop_prefix(const std::string& home);

using sv::test::secret_rights_problem;

}  // namespace setup_fixture
