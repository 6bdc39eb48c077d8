#include "config.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "net.hpp"
#include "util.hpp"

namespace sv_local {

namespace {

int port_of(const nlohmann::json& v, const std::string& file) {
    long long port = -1;
    if (v.is_number_integer()) {
        port = v.get<long long>();
    } else if (v.is_string()) {
        // The set-up writes a number; text of digits is accepted as well.
        const std::string s = v.get<std::string>();
        if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos) {
            port = std::stoll(s);
        }
    }
    if (port < 1 || port > 65535) {
        throw Failure("설정 파일의 포트 값을 쓸 수 없습니다 (1~65535의 정수여야 합니다): " + file);
    }
    return static_cast<int>(port);
}

}  // namespace

ServerConfig read_config(const std::string& folder) {
    const std::string file = folder + "/sv_config.json";
    std::ifstream in(net::path_of(file), std::ios::binary);
    if (!in) {
        throw Failure("서버 설정 파일을 열 수 없습니다: " + file +
                      " — 이 PC는 아직 서버 PC로 설정되지 않았습니다. 먼저 셀바린 설정을 마쳐 주세요.");
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
        throw Failure("서버 설정 파일을 읽을 수 없습니다 (JSON 객체가 아닙니다): " + file);
    }

    ServerConfig cfg;
    if (auto it = doc.find("clinic_code"); it != doc.end() && it->is_string()) cfg.clinic_code = *it;
    if (auto it = doc.find("clinic_name"); it != doc.end() && it->is_string()) cfg.clinic_name = *it;
    if (auto it = doc.find("port"); it != doc.end() && !it->is_null()) cfg.port = port_of(*it, file);
    if (auto it = doc.find("lan"); it != doc.end() && !it->is_null()) {
        if (!it->is_boolean()) throw Failure("설정 파일의 lan 값은 true 또는 false여야 합니다: " + file);
        cfg.lan = it->get<bool>();
    }
    return cfg;
}

}  // namespace sv_local
