#include "sv_config.hpp"

#include <cstdlib>

namespace sv::config {
namespace {

std::string rstrip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// "Set and not empty" is decided before any trailing "/" is removed.
const char* nonempty(const char* v) { return (v && *v) ? v : nullptr; }

}  // namespace

Settings derive(const std::function<const char*(const char*)>& env) {
    Settings s;
    const char* brand = env("SV_BRAND");
    s.BRAND = brand ? brand : "셀바린";  // set-but-empty is honoured: an empty brand

    const char* local = nonempty(env("SV_LOCAL_URL"));
    if (!local) local = nonempty(env("DENTWEB_PUBLIC_URL"));
    s.LOCAL_URL = rstrip_slashes(local ? local : "http://127.0.0.1:8100");

    const char* central = nonempty(env("SV_CENTRAL_URL"));
    s.CENTRAL_URL = rstrip_slashes(central ? central : DEFAULT_CENTRAL_URL);
    s.AGENT_DL_URL = s.CENTRAL_URL + "/static/agent";
    s.DOWNLOAD_URL = s.CENTRAL_URL + "/download/";
    return s;
}

const Settings& settings() {
    static const Settings s = derive([](const char* name) -> const char* { return std::getenv(name); });
    return s;
}

}  // namespace sv::config
