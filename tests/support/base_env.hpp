// One temporary installation folder per test process, set as SV_BASE before the
// program's paths are first looked at (they are fixed at first use).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "paths.hpp"
#include "tempdir.hpp"

namespace sv_test {

class BaseEnv : public ::testing::Environment {
public:
    // Further variables to set first (SV_BRAND, say), also fixed at first use.
    explicit BaseEnv(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
    void SetUp() override {
        dir = std::make_unique<TempDir>();
        setenv("SV_BASE", dir->path().c_str(), 1);
        for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
        ASSERT_EQ(sv_app::paths().BASE, dir->path());
    }
    void TearDown() override { dir.reset(); }
    std::unique_ptr<TempDir> dir;

private:
    std::map<std::string, std::string> vars_;
};

}  // namespace sv_test
