// One temporary installation folder per test process, set as SV_BASE before the
// program's paths are first looked at (they are fixed at first use). The
// variables are set through the platform seam (link sv_platform).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "paths.hpp"
#include "process.hpp"
#include "tempdir.hpp"

namespace sv::test {

class BaseEnv : public ::testing::Environment {
public:
    // Further variables to set first (SV_BRAND, say), also fixed at first use.
    explicit BaseEnv(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
    void SetUp() override {
        dir = std::make_unique<TempDir>();
        ASSERT_TRUE(sv::platform::set_env("SV_BASE", dir->path()));
        for (const auto& [k, v] : vars_) ASSERT_TRUE(sv::platform::set_env(k, v)) << k;
        ASSERT_EQ(sv::core::paths().base, dir->path());
    }
    void TearDown() override { dir.reset(); }
    std::unique_ptr<TempDir> dir;

private:
    std::map<std::string, std::string> vars_;
};

}  // namespace sv::test
