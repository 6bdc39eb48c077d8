// Sets (or, with nullopt, unsets) an environment variable for a scope and puts
// the old value back afterwards. Goes through the platform seam, so it works
// wherever the program does (link sv_platform).
#pragma once

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "process.hpp"

namespace sv::test {

class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (!put(value)) throw std::runtime_error(std::string("cannot change the environment variable ") + name);
    }
    ~EnvVar() { put(old_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    bool put(const std::optional<std::string>& value) const {
        return value ? sv::platform::set_env(name_, *value) : sv::platform::unset_env(name_);
    }

    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace sv::test
