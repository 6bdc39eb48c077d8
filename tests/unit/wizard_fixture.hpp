// The wizard's tests' installation folder, desktop and environment, and a
// health server for the client branch; the programs are started by each
// system's runner (wizard_runner.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "tempdir.hpp"
#include "wizard_runner.hpp"

namespace sv::test::wizard {

// The server key in installation folder `dir`.
inline std::string key_file_in(const TempDir& dir) {
    return dir / ("secrets" + std::string(1, static_cast<char>(std::filesystem::path::preferred_separator)) +
                  "server_private.pem");
}

class WizardTest : public ::testing::Test {
protected:
    TempDir base;     // the installation folder
    TempDir home;     // HOME, where the system keeps the desktop there
    TempDir scratch;  // the fake's log, captured output
    std::string log = scratch / "calls.jsonl";
    std::unique_ptr<Desktop> desktop = wizard::desktop(home.path());

    void SetUp() override {
        std::filesystem::copy_file(sv::test::fs_path(fake_component()), sv::test::fs_path(base / COMPONENT_FILE));
    }

    Env env(Env extra = {}) const {
        Env e{{"SV_BASE", base.path()},
              {"SV_FAKE_LOG", log},
              {"SV_FAKE_FAIL", std::nullopt},
              {"SV_FAKE_MAIN_STATUS", std::nullopt},
              // The wizard's default is the built-in address whatever this says.
              {"SV_CENTRAL_URL", "http://env.example"}};
        for (auto& [k, v] : desktop->env()) e[k] = v;
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    Outcome wizard(const std::string& input, Env extra = {}) const {
        return run(setup_exe(), {}, input, env(std::move(extra)), scratch.path());
    }
    std::string file(const std::string& name) const { return sv::test::read_file(base / name); }
    std::string key_file() const { return key_file_in(base); }
};

// An HTTP server on 127.0.0.1 answering "/health" with `status`.
class HealthServer {
public:
    explicit HealthServer(int status)
        : server_([status](sv::test::Routes& s) {
              s.Get("/health", [status](const sv::test::Request&, sv::test::Response& res) { res.status = status; });
          }) {}
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

private:
    sv::test::HttpServer server_;
};

}  // namespace sv::test::wizard
