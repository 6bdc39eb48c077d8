// A temporary folder removed with everything in it when the test ends, and
// byte-exact file helpers. Paths are UTF-8 text, as everywhere in the program;
// only the standard library and the seam's inline path helpers are used, so it
// builds on every system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "files.hpp"

namespace sv::test {

// A std::filesystem::path of UTF-8 text, and back (header-only, nothing to link).
using sv::platform::fs_path;
using sv::platform::utf8_of;

class TempDir {
public:
    // A new folder of a random name under the system's temporary folder, which
    // only its owner may enter (where the system has such modes). Tried again
    // under another name when the name is taken.
    TempDir() {
        const std::filesystem::path tmp = std::filesystem::temp_directory_path();
        std::random_device seed;
        std::mt19937_64 gen((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
        static constexpr char ALNUM[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::uniform_int_distribution<int> pick(0, sizeof ALNUM - 2);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = "sv-test-";
            for (int i = 0; i < 12; ++i) name += ALNUM[pick(gen)];
            std::error_code ec;
            if (std::filesystem::create_directory(tmp / name, ec)) {
                std::filesystem::permissions(tmp / name, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, ec);
                path_ = utf8_of(tmp / name);
                return;
            }
            if (ec) throw std::system_error(ec, "cannot create a temporary folder in " + utf8_of(tmp));
        }
        throw std::runtime_error("no free name for a temporary folder in " + utf8_of(tmp));
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(fs_path(path_), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(fs_path(path_), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // `name` inside the folder, joined with the system's own separator.
    std::string operator/(const std::string& name) const {
        return path_ + static_cast<char>(std::filesystem::path::preferred_separator) + name;
    }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path) { return std::filesystem::exists(fs_path(path)); }

}  // namespace sv::test
