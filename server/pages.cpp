#include "pages.hpp"

#include <cstring>

#include <sodium.h>

#include "util.hpp"

namespace sv::local {

namespace {

constexpr const char* STYLE = R"css(
:root { color-scheme: dark; }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; background: #0f1419; color: #e6e9ef;
  font-family: "Malgun Gothic", "Apple SD Gothic Neo", "Noto Sans KR", "Noto Sans CJK KR", sans-serif; }
.center { min-height: 100vh; display: flex; align-items: center; justify-content: center; padding: 24px; }
.card { width: 100%; max-width: 380px; background: #171d25; border: 1px solid #263040;
  border-radius: 14px; padding: 32px 28px; box-shadow: 0 12px 40px rgba(0,0,0,.45); }
h1 { margin: 0 0 6px; font-size: 22px; font-weight: 700; }
.sub { margin: 0 0 24px; color: #8b95a5; font-size: 14px; }
label { display: block; margin: 14px 0 6px; font-size: 13px; color: #aab3c2; }
input { width: 100%; padding: 11px 12px; border-radius: 8px; border: 1px solid #2d3848;
  background: #0f1419; color: #e6e9ef; font-size: 15px; }
input:focus { outline: none; border-color: #4c8dff; box-shadow: 0 0 0 3px rgba(76,141,255,.25); }
button { width: 100%; margin-top: 22px; padding: 12px; border: 0; border-radius: 8px;
  background: #4c8dff; color: #fff; font-size: 15px; font-weight: 600; cursor: pointer; }
button:hover { background: #3b7af0; }
.error { margin: 0 0 8px; padding: 10px 12px; border-radius: 8px; background: #3a1d22;
  border: 1px solid #6b2a33; color: #ffb4bd; font-size: 14px; }
.bar { padding: 12px 24px; background: #13233d; border-bottom: 1px solid #22406b; font-size: 14px; }
.bar b { color: #9cc2ff; margin-right: 8px; }
.bar code { font-size: 15px; color: #fff; user-select: all; }
.bar.off { background: #1d1f24; border-bottom-color: #2c3038; color: #aab3c2; }
header { display: flex; align-items: center; justify-content: space-between; padding: 20px 24px; }
header h1 { margin: 0; }
header form button { width: auto; margin: 0; padding: 8px 14px; background: #263040; font-size: 14px; }
header form button:hover { background: #303c50; }
main { padding: 0 24px 32px; }
.panel { background: #171d25; border: 1px solid #263040; border-radius: 12px; padding: 20px 22px; max-width: 720px; }
.panel p { margin: 6px 0; color: #aab3c2; }
)css";

std::string head(const std::string& brand, const std::string& title) {
    return "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           html_escape(title) + (brand.empty() ? "" : " - " + html_escape(brand)) + "</title>\n<style>" + STYLE +
           "</style>\n</head>\n";
}

}  // namespace

std::string page_policy() {
    // The one style sheet is inline; its hash lets exactly it through, and nothing
    // else that could be slipped into a page.
    ensure_sodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(STYLE), std::strlen(STYLE));
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string b64(sodium_base64_encoded_len(sizeof digest, variant), '\0');
    sodium_bin2base64(b64.data(), b64.size(), digest, sizeof digest, variant);
    b64.resize(std::strlen(b64.c_str()));
    return "default-src 'self'; style-src 'sha256-" + b64 +
           "'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'";
}

std::string login_page(const std::string& brand, const std::string& message, const std::string& user_id) {
    std::string html = head(brand, "로그인");
    html += "<body>\n<div class=\"center\">\n<form class=\"card\" method=\"post\" action=\"/admin/login\">\n";
    html += "<h1>" + html_escape(brand.empty() ? std::string("대시보드") : brand) + " 로그인</h1>\n";
    html += "<p class=\"sub\">병원 대시보드에 들어가려면 로그인하세요.</p>\n";
    if (!message.empty()) html += "<p class=\"error\" role=\"alert\">" + html_escape(message) + "</p>\n";
    html += "<label for=\"user_id\">아이디</label>\n"
            "<input id=\"user_id\" name=\"user_id\" type=\"text\" autocomplete=\"username\" required autofocus value=\"" +
            html_escape(user_id) + "\">\n";
    html += "<label for=\"password\">비밀번호</label>\n"
            "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required>\n";
    html += "<button type=\"submit\">로그인</button>\n</form>\n</div>\n</body>\n</html>\n";
    return html;
}

std::string dashboard_page(const std::string& brand, const std::string& clinic_name,
                           const std::string& clinic_code, const std::string& share_address,
                           const std::string& display_name, const std::string& user_id) {
    std::string html = head(brand, clinic_name.empty() ? std::string("대시보드") : clinic_name);
    html += "<body>\n";
    if (!share_address.empty()) {
        html += "<div class=\"bar\" id=\"share\"><b>다른 PC 접속 주소</b><code>" + html_escape(share_address) +
                "</code></div>\n";
    } else {
        html += "<div class=\"bar off\" id=\"share\"><b>다른 PC 접속 주소</b>LAN 공유가 꺼져 있어 다른 PC에서는 "
                "이 서버에 접속할 수 없습니다. 이 PC에서만 쓸 수 있습니다.</div>\n";
    }
    html += "<header>\n<h1>" + html_escape(clinic_name) + "</h1>\n"
            "<form method=\"post\" action=\"/admin/logout\"><button type=\"submit\">로그아웃</button></form>\n"
            "</header>\n";
    html += "<main>\n<section class=\"panel\">\n";
    html += "<p>" + html_escape(display_name.empty() ? user_id : display_name) + " 님, 환영합니다.</p>\n";
    if (!clinic_code.empty()) html += "<p>병원코드: " + html_escape(clinic_code) + "</p>\n";
    html += "<p>로컬 서버가 동작 중입니다.</p>\n</section>\n</main>\n</body>\n</html>\n";
    return html;
}

std::string error_page(const std::string& brand, const std::string& message) {
    return head(brand, "오류") + "<body>\n<div class=\"center\">\n<div class=\"card\">\n<h1>오류</h1>\n<p class=\"error\">" +
           html_escape(message) + "</p>\n</div>\n</div>\n</body>\n</html>\n";
}

}  // namespace sv::local
