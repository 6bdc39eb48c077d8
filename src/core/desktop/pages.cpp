#include "pages.hpp"

#include <map>
#include <string_view>

#include "pages_embedded.hpp"
#include "sv_text.hpp"
#include "texts.hpp"

namespace sv::core {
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
    if (role == Role::client) return texts::SUBTITLE_CLIENT;
    if (role == Role::server) return texts::SUBTITLE_SERVER;
    return texts::SUBTITLE_NONE;
}

std::string retry_button() {
    return std::string(R"(<button id="retry" type="button">)") + texts::RETRY_LABEL + "</button>";
}
std::string start_button() {
    return std::string(R"(<button id="start" class="secondary" type="button">)") + texts::START_SERVER_LABEL +
           "</button>";
}

}  // namespace

std::string setup_page(const std::string& brand, Role role) {
    const bool installed = role != Role::none;
    return fill(detail::SETUP_HTML, {
        {"BRAND", sv::text::html_escape(brand)},
        {"SUBTITLE", sv::text::html_escape(subtitle(role))},
        {"TABCLASS", installed ? "hide" : ""},
        {"FIRST", role == Role::client ? "2" : "1"},
    });
}

std::string wait_page(const std::string& brand, const std::string& url, Role m) {
    std::string body = texts::wait_body(sv::text::html_escape(brand), sv::text::html_escape(url));

    std::string buttons = retry_button();
    if (m == Role::server) buttons += start_button();

    return fill(detail::WAIT_HTML, {
        {"ICON", "⏳"},
        {"TITLE", texts::WAIT_TITLE},
        {"BODY", std::move(body)},
        {"BUTTONS", std::move(buttons)},
    });
}

}  // namespace sv::core
