#include "pages.hpp"

#include <map>
#include <string_view>

#include "pages_embedded.hpp"
#include "sv_text.hpp"

namespace sv_app {
namespace {

using Fills = std::map<std::string_view, std::string>;

// One pass over the template: a value is copied as it is and never scanned again, so a
// brand that happens to read "{{SUBTITLE}}" stays text. Unknown markers are kept literally.
std::string fill(std::string_view tpl, const Fills& fills) {
    std::string out;
    out.reserve(tpl.size() + 256);
    std::size_t pos = 0;
    while (pos < tpl.size()) {
        const std::size_t open = tpl.find("{{", pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = tpl.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        out.append(tpl, pos, open - pos);
        const auto it = fills.find(tpl.substr(open + 2, close - open - 2));
        if (it != fills.end()) {
            out += it->second;
        } else {
            out.append(tpl, open, close + 2 - open);
        }
        pos = close + 2;
    }
    out.append(tpl, pos, std::string_view::npos);
    return out;
}

std::string subtitle(Role role) {
    if (role == Role::client) return "클라이언트 PC 설정 — 서버 PC 주소와 병원코드만 넣습니다(한 번만).";
    if (role == Role::server) return "서버 PC 설정 — 병원코드와 대표(관리자) 계정을 넣습니다(한 번만).";
    return "이 PC 의 역할을 고르세요. 설정은 한 번만 합니다.";
}

constexpr std::string_view RETRY_BUTTON = R"(<button id="retry" type="button">다시 시도</button>)";
constexpr std::string_view START_BUTTON =
    R"(<button id="start" class="secondary" type="button">서버 시작(관리자 권한)</button>)";

}  // namespace

std::string setup_page(const std::string& brand, Role role) {
    const bool installed = role != Role::none;
    return fill(detail::SETUP_HTML, {
        {"BRAND", sv_text::html_escape(brand)},
        {"SUBTITLE", sv_text::html_escape(subtitle(role))},
        {"TABCLASS", installed ? "hide" : ""},
        {"FIRST", role == Role::client ? "2" : "1"},
    });
}

std::string wait_page(const std::string& brand, const std::string& url, Role m) {
    std::string body = sv_text::html_escape(brand);
    body += " 서버(";
    body += sv_text::html_escape(url);
    body += ")가 아직 응답하지 않습니다.<br>PC 를 막 켰다면 1~2분 안에 자동으로 시작됩니다.";

    std::string buttons(RETRY_BUTTON);
    if (m == Role::server) buttons += START_BUTTON;

    return fill(detail::WAIT_HTML, {
        {"ICON", "⏳"},
        {"TITLE", "서버에 연결하는 중"},
        {"BODY", std::move(body)},
        {"BUTTONS", std::move(buttons)},
    });
}

}  // namespace sv_app
