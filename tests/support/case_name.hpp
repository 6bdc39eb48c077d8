// Names of parameterised tests' cases: a case's own `name`, or one made of its
// description in words, `what`: "client_only without url" is
// "ClientOnlyWithoutUrl". Only ASCII letters and digits are kept, as GoogleTest
// requires; an apostrophe does not start a word.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sv::test {

inline std::string case_name(std::string_view what) {
    std::string name;
    bool word_start = true;
    for (const char c : what) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || digit) {
            name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            word_start = false;
        } else if (c != '\'') {
            word_start = true;
        }
    }
    return name;
}

template <class Case>
std::string described(const testing::TestParamInfo<Case>& info) {
    return case_name(info.param.what);
}

template <class Case>
std::string named(const testing::TestParamInfo<Case>& info) {
    return std::string(info.param.name);
}

}  // namespace sv::test
