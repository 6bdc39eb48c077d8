// A temporary installation folder with the names of its files, for the tests
// of the installation state (the core's and the Linux backend's).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tempdir.hpp"

namespace sv::test {

struct Install {
    TempDir dir;
    std::string cfg = dir / "sv_config.json";
    std::string acfg = dir / "에이전트설정.json";
    std::string role = dir / "sv_role.txt";
};

// Copies of the agent settings beside them (a rewrite edits the file in place and leaves none).
inline std::vector<std::string> aside_files(const Install& in) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(fs_path(in.dir.path())))
        if (utf8_of(e.path().filename()).rfind("에이전트설정.json.broken-", 0) == 0) out.push_back(utf8_of(e.path()));
    return out;
}

}  // namespace sv::test
