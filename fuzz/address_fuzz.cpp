// The client set-up's completion of a typed server address (no network: the
// completed address is never requested here). What must hold for any text:
// "" only when nothing is left after trimming and the trailing '/'; an
// InputError only for text that begins with "http" and holds no "//"; any other
// result begins with "http", holds "//" with a ':' after it, keeps what was
// typed, gains at most the "http://" in front and ":8100" at the end, and is
// left as it is when completed again.
#include <cstdint>
#include <string>

#include "errors.hpp"
#include "fuzz_support.hpp"
#include "setup.hpp"
#include "sv_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string typed(reinterpret_cast<const char*>(data), size);
    const std::string bare = sv::text::rstrip_slashes(sv::text::trim(typed));

    std::string r;
    try {
        r = sv::core::setup::detail::complete_server_address(typed);
    } catch (const sv::core::Error& e) {
        SV_FUZZ_CHECK(e.kind() == "InputError");
        SV_FUZZ_CHECK(bare.rfind("http", 0) == 0 && bare.find("//") == std::string::npos);
        return 0;
    }
    if (bare.empty()) {
        SV_FUZZ_CHECK(r.empty());
        return 0;
    }
    SV_FUZZ_CHECK(r.rfind("http", 0) == 0);
    const std::string with_scheme = bare.rfind("http", 0) == 0 ? bare : "http://" + bare;
    SV_FUZZ_CHECK(r == with_scheme || r == with_scheme + ":8100");
    const size_t slashes = r.find("//");
    SV_FUZZ_CHECK(slashes != std::string::npos);
    SV_FUZZ_CHECK(r.find(':', slashes + 2) != std::string::npos);
    SV_FUZZ_CHECK((r != with_scheme) == (with_scheme.find(':', with_scheme.find("//") + 2) == std::string::npos));
    SV_FUZZ_CHECK(r.back() != '/');
    if (sv::text::trim(r) == r) SV_FUZZ_CHECK(sv::core::setup::detail::complete_server_address(r) == r);
    return 0;
}
