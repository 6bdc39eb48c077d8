// Facts of the system the tests run on, which the core's tests check against:
// each system's own file (linux/os_facts.cpp, windows/os_facts.cpp) says them.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace sv::test {

// "" when only the installation's operators may read and write `path`, as this
// system keeps rights (Linux: its owner; Windows: SYSTEM and Administrators);
// else what is wrong with them.
std::string secret_rights_problem(const std::string& path);

// The system's own code (std::system_category()) that means `e`, when it has one.
std::optional<int> system_code(std::errc e);

}  // namespace sv::test
