// What the fuzz targets share: a scratch folder for the files they feed the
// program, a way to cut one input into several parts, and a check that turns a
// broken property into a crash libFuzzer records with its input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace sv_fuzz {

// Aborts with the property's text: libFuzzer saves the input as a reproducer.
#define SV_FUZZ_CHECK(cond)                                                                    \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "property broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

// One folder per process, in memory when /dev/shm is there (the targets write a
// file on every run), removed when the process ends normally.
inline const std::string& scratch() {
    static const std::string dir = [] {
        std::string root = "/tmp";
        if (const char* t = std::getenv("TMPDIR"); t && *t) root = t;
        if (access("/dev/shm", W_OK) == 0) root = "/dev/shm";
        std::string tmpl = root + "/sv-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        static std::string keep = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
        return tmpl;
    }();
    return dir;
}

inline std::string path(const std::string& name) { return scratch() + "/" + name; }

inline void put(const std::string& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::perror(file.c_str());
        std::abort();
    }
}

inline std::string get(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void remove(const std::string& file) { std::filesystem::remove(file); }

// Cuts `data` at the byte 0xFF into at most `n` parts (the last takes the rest);
// missing parts are empty. 0xFF never occurs in UTF-8, so the seed files stay
// readable text with a separator that cannot be mistaken for content.
inline std::vector<std::string> split(const uint8_t* data, size_t size, size_t n) {
    std::vector<std::string> parts(n);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (size_t i = 0; i + 1 < n; ++i) {
        const auto cut = rest.find('\xff');
        if (cut == std::string_view::npos) {
            parts[i] = std::string(rest);
            return parts;
        }
        parts[i] = std::string(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    parts[n - 1] = std::string(rest);
    return parts;
}

}  // namespace sv_fuzz
