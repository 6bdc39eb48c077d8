// The page fill-ins: whatever the brand and the address hold, the page comes
// out exactly as the template filled with a harmless token, the token replaced
// by the escaped text. So the fill-ins add no markup of their own (no '<', '"'
// or other character beyond the template's) and cannot reach another fill-in.
// Input: one byte (bits 0-1: role "", "client", "server" or the third part as
// the role; bit 2: waiting page in mode "server"), then brand, address and
// role, cut by 0xFF.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "pages.hpp"
#include "sv_text.hpp"

namespace {

constexpr std::string_view BRAND_TOKEN = "SvFuzzBrandToken";
constexpr std::string_view URL_TOKEN = "SvFuzzUrlToken";

std::string replace_all(std::string s, std::string_view from, const std::string& to) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out += to;
    }
    out.append(s, pos, std::string::npos);
    return out;
}

size_t count(std::string_view s, std::string_view chars) {
    size_t n = 0;
    for (char c : s) n += chars.find(c) != std::string_view::npos;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    const auto parts = sv::fuzz::split(data + 1, size - 1, 3);
    const std::string& brand = parts[0];
    const std::string& url = parts[1];
    static const std::string roles[] = {"", "client", "server"};
    const std::string role = (flags & 3) < 3 ? roles[flags & 3] : parts[2];
    const std::string m = (flags & 4) ? "server" : "client";
    // The comparison below needs the tokens to occur only where the template put them.
    for (const std::string& s : {brand, url})
        if (s.find(BRAND_TOKEN) != std::string::npos || s.find(URL_TOKEN) != std::string::npos) return 0;

    const std::string ebrand = sv::text::html_escape(brand);
    const std::string eurl = sv::text::html_escape(url);
    // The escaped fill-ins hold no markup: with the pages equal to the token
    // pages so filled, they add none to the template's.
    const std::string_view markup = "<>\"'";
    SV_FUZZ_CHECK(count(ebrand, markup) == 0 && count(eurl, markup) == 0);

    // The pages filled with the tokens depend on the role and the mode alone:
    // made once each, not on every run.
    static std::map<sv::core::Role, std::string> setup_refs, wait_refs;
    const sv::core::Role setup_role = sv::core::role_named(role), wait_mode = sv::core::role_named(m);
    if (!setup_refs.count(setup_role)) setup_refs[setup_role] = sv::core::setup_page(std::string(BRAND_TOKEN), setup_role);
    if (!wait_refs.count(wait_mode))
        wait_refs[wait_mode] = sv::core::wait_page(std::string(BRAND_TOKEN), std::string(URL_TOKEN), wait_mode);
    const std::string& setup_ref = setup_refs[setup_role];
    const std::string& wait_ref = wait_refs[wait_mode];

    SV_FUZZ_CHECK(setup_ref.find(BRAND_TOKEN) != std::string::npos);
    SV_FUZZ_CHECK(sv::core::setup_page(brand, setup_role) == replace_all(setup_ref, BRAND_TOKEN, ebrand));
    SV_FUZZ_CHECK(wait_ref.find(URL_TOKEN) != std::string::npos);
    SV_FUZZ_CHECK(sv::core::wait_page(brand, url, wait_mode) ==
                  replace_all(replace_all(wait_ref, BRAND_TOKEN, ebrand), URL_TOKEN, eurl));
    return 0;
}
