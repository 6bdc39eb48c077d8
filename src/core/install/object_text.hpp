// The members of a file's top-level JSON object, found in its text without
// parsing their values. Another program's settings file may hold what our JSON
// reader refuses (a number beyond a double, nesting deeper than it allows, a
// lone surrogate escape, text in the Korean code page 949): the members a
// set-up owns are changed in that text and every other byte stays as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sv::core {

using json = nlohmann::ordered_json;

// Where one member lies: [key_begin, value_begin) is the key, the colon and the
// blanks around it; [value_begin, value_end) the value's text.
struct MemberSpan {
    std::string key;  // decoded; meaningful only when key_ok
    bool key_ok = false;  // false for a key with a broken escape or a lone surrogate
    std::size_t key_begin = 0, value_begin = 0, value_end = 0;
};

// The object: `open` at its "{", `close` at its "}"; members in their order.
struct ObjectSpan {
    std::size_t open = 0, close = 0;
    std::vector<MemberSpan> members;
};

// The top-level object of `text`: an optional UTF-8 byte-order mark and JSON
// blanks, then a whole object (strings closed, brackets balanced); whatever
// follows its "}" is not looked at. Values are skipped by their brackets and
// quotes only, so any number, nesting or escape is taken as it is written, and
// bytes that are not UTF-8 pass (code page 949 uses neither '"' nor '\' inside
// a character). nullopt when the text holds no such object.
std::optional<ObjectSpan> find_top_level_object(std::string_view text);

// `text` with `set` given their values (a member already there keeps its place
// and takes the new value, every occurrence of a repeated key; a new one is
// appended after the others in the order given, laid out as the members before
// it are) and `remove` taken out, with every other byte unchanged. New values
// are written as compact JSON, characters outside ASCII as they are. An object
// left without members is "{}"; one that had none gets the files' own form (two
// spaces, CR LF). nullopt when the text holds no top-level object.
std::optional<std::string> edit_top_level_object(std::string_view text,
                                                 const std::vector<std::pair<std::string, json>>& set,
                                                 const std::vector<std::string>& remove = {});

// The members of the top-level object whose own value text is JSON our reader
// takes, in their order (a repeated key: the last one's value); the others are
// left out. An empty object when the text holds no top-level object.
json readable_members(std::string_view text);

}  // namespace sv::core
