// What the fuzz targets share: a way to cut one input into several parts, and
// a check that turns a broken property into a crash libFuzzer records with its
// input. The targets work on buffers: a file or a process per run would make
// the runs a hundred times fewer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace sv::fuzz {

// Aborts with the property's text: libFuzzer saves the input as a reproducer.
#define SV_FUZZ_CHECK(cond)                                                                    \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "property broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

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

}  // namespace sv::fuzz
