#include "object_text.hpp"

#include <algorithm>
#include <deque>

#include "state.hpp"
#include "sv_text.hpp"

namespace sv::core {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
    while (i < t.size() && blank(t[i])) ++i;
    return i;
}

// Past the string that opens at t[i] ('"'); npos when it never closes.
std::size_t skip_string(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Past the value that begins at t[i], counting brackets and skipping strings
// only; npos when it never ends. An empty value (",", "}") is no value.
std::size_t skip_value(std::string_view t, std::size_t i) {
    if (i >= t.size()) return std::string_view::npos;
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // Kept as a count, not a stack: any depth costs nothing.
        std::size_t depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                if (i == std::string_view::npos) return i;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return std::string_view::npos;
    }
    const std::size_t begin = i;
    while (i < t.size() && !blank(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != '{' &&
           t[i] != '[' && t[i] != '"' && t[i] != ':')
        ++i;
    return i == begin ? std::string_view::npos : i;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_digit(s[at + k]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text of a key as written between its quotes, escapes decoded; nullopt
// for an escape JSON does not have or a lone surrogate, which no key of ours is.
std::optional<std::string> decode_key(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i >= s.size()) return std::nullopt;
        switch (s[i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto cp = hex4(s, i + 1);
                if (!cp) return std::nullopt;
                i += 4;
                if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
                if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                    if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u') return std::nullopt;
                    const auto low = hex4(s, i + 3);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    i += 6;
                }
                put_utf8(out, *cp);
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool listed(const std::vector<std::string>& names, const std::string& key) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

}  // namespace

std::optional<ObjectSpan> find_top_level_object(std::string_view t) {
    std::size_t i = t.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    i = skip_blanks(t, i);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    ObjectSpan obj;
    obj.open = i;
    i = skip_blanks(t, i + 1);
    if (i < t.size() && t[i] == '}') {
        obj.close = i;
        return obj;
    }
    for (;;) {
        if (i >= t.size() || t[i] != '"') return std::nullopt;
        MemberSpan m;
        m.key_begin = i;
        const std::size_t key_end = skip_string(t, i);
        if (key_end == std::string_view::npos) return std::nullopt;
        if (auto key = decode_key(t.substr(i + 1, key_end - i - 2))) {
            m.key = std::move(*key);
            m.key_ok = true;
        }
        i = skip_blanks(t, key_end);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        m.value_begin = skip_blanks(t, i + 1);
        m.value_end = skip_value(t, m.value_begin);
        if (m.value_end == std::string_view::npos) return std::nullopt;
        obj.members.push_back(std::move(m));
        i = skip_blanks(t, obj.members.back().value_end);
        if (i >= t.size()) return std::nullopt;
        if (t[i] == '}') break;
        if (t[i] != ',') return std::nullopt;
        i = skip_blanks(t, i + 1);
        // A comma before the brace, as hand edits leave it, closes the object too.
        if (i < t.size() && t[i] == '}') break;
    }
    obj.close = i;
    return obj;
}

std::optional<std::string> edit_top_level_object(std::string_view t,
                                                 const std::vector<std::pair<std::string, json>>& set,
                                                 const std::vector<std::string>& remove) {
    const auto found = find_top_level_object(t);
    if (!found) return std::nullopt;
    const ObjectSpan& obj = *found;
    const auto& ms = obj.members;

    // Each member is its key part and value, preceded by what stood before it:
    // the blanks after "{" for the first, the comma and blanks for the others.
    // Views of the old text where it stays; what is new is kept in `made`.
    struct Piece {
        std::string_view before, key_part, value;
    };
    std::deque<std::string> made;  // stays where it is as it grows
    auto owned_value = [&](const MemberSpan& m) -> const json* {
        if (!m.key_ok) return nullptr;
        for (const auto& [k, v] : set)
            if (k == m.key) return &v;
        return nullptr;
    };
    auto span = [&](std::size_t from, std::size_t to) { return t.substr(from, to - from); };
    bool changed = false;
    std::vector<Piece> pieces;
    for (std::size_t n = 0; n < ms.size(); ++n) {
        const MemberSpan& m = ms[n];
        if (m.key_ok && listed(remove, m.key)) {
            changed = true;
            continue;
        }
        Piece p{span(n == 0 ? obj.open + 1 : ms[n - 1].value_end, m.key_begin), span(m.key_begin, m.value_begin),
                span(m.value_begin, m.value_end)};
        if (const json* v = owned_value(m)) {
            const std::string& text = made.emplace_back(compact(*v));
            changed = changed || text != p.value;
            p.value = text;
        }
        pieces.push_back(p);
    }
    // The first surviving member takes the blanks the first member had.
    const std::string_view lead = ms.empty() ? std::string_view() : span(obj.open + 1, ms[0].key_begin);
    if (!pieces.empty()) pieces[0].before = lead;

    // New members follow the layout of those there: the last separator between
    // two members, or the lead turned into one; the key's colon as theirs.
    std::string_view separator = ",\r\n  ", colon = ": ";
    if (!ms.empty()) colon = span(skip_string(t, ms.back().key_begin), ms.back().value_begin);
    if (ms.size() >= 2) {
        separator = span(ms[ms.size() - 2].value_end, ms.back().key_begin);
    } else if (ms.size() == 1) {
        // One member on the brace's line: a space after the comma where the colon has one.
        separator = made.emplace_back(
            "," + std::string(lead.empty() && colon.find(' ') != std::string_view::npos ? std::string_view(" ") : lead));
    }
    for (const auto& member : set) {
        const std::string& k = member.first;
        const json& v = member.second;
        if (listed(remove, k)) continue;
        const bool there = std::any_of(ms.begin(), ms.end(), [&](const MemberSpan& m) { return m.key_ok && m.key == k; });
        if (there) continue;
        Piece p;
        p.before = pieces.empty() ? (ms.empty() ? std::string_view("\r\n  ") : lead) : separator;
        p.key_part = made.emplace_back(compact(json(k)) + std::string(colon));
        p.value = made.emplace_back(compact(v));
        pieces.push_back(p);
        changed = true;
    }
    if (!changed) return std::string(t);

    std::string out;
    out.reserve(t.size() + 256);
    out += t.substr(0, obj.open + 1);
    if (!pieces.empty()) {
        for (const auto& p : pieces) {
            out += p.before;
            out += p.key_part;
            out += p.value;
        }
        // What stood before "}": the blanks after the last member, or the
        // files' own line break for an object that had none.
        out += ms.empty() ? std::string_view("\r\n") : span(ms.back().value_end, obj.close);
    }
    out += '}';
    out += t.substr(obj.close + 1);
    return out;
}

json readable_members(std::string_view t) {
    json out = json::object();
    const auto found = find_top_level_object(t);
    if (!found) return out;
    for (const MemberSpan& m : found->members) {
        if (!m.key_ok || !sv::text::is_valid_utf8(m.key)) continue;
        const std::string value(t.substr(m.value_begin, m.value_end - m.value_begin));
        if (!sv::text::is_valid_utf8(value)) continue;
        json v = parse_json_text(value);
        if (v.is_discarded()) continue;
        out[m.key] = std::move(v);
    }
    return out;
}

}  // namespace sv::core
