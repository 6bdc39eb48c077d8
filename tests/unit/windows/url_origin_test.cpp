// The origin the core compares a caller's address with: it must be the one the
// engine itself would give, or a trusted page is refused (or worse, another
// page passes for it).
#include <gtest/gtest.h>

#include <string>

#include "web_view.hpp"

namespace {

struct Case {
    const char* url;
    const char* origin;
};

const Case CASES[] = {
    // The built-in host and the local server, as the engine reports them.
    {"https://app.selvarin.invalid/", "https://app.selvarin.invalid"},
    {"http://127.0.0.1:8100/admin/login", "http://127.0.0.1:8100"},
    {"http://192.168.0.10:8100/", "http://192.168.0.10:8100"},
    // Lower case, default ports left out, leading zeros of a port dropped.
    {"HTTP://Example.COM:80/x", "http://example.com"},
    {"https://example.com:443", "https://example.com"},
    {"https://example.com:80/", "https://example.com:80"},
    {"http://example.com:08100/", "http://example.com:8100"},
    {"http://host:/", "http://host"},
    {"ws://h:80/", "ws://h"},
    {"wss://h:443/", "wss://h"},
    // What is not part of the origin.
    {"http://user:pw@host.local:81/", "http://host.local:81"},
    {"https://example.com?x=1", "https://example.com"},
    {"https://example.com#f", "https://example.com"},
    {"http://example.com./", "http://example.com."},
    // What the parser forgives: backslashes, spaces around, tabs inside.
    {"http:\\\\host\\path", "http://host"},
    {"  http://host/ ", "http://host"},
    {"http://ho\tst/", "http://host"},
    {"http://%41pp.selvarin.invalid/", "http://app.selvarin.invalid"},
    // IPv4 in its other spellings, as dotted decimal.
    {"http://127.1/", "http://127.0.0.1"},
    {"http://0x7f.0.0.1/", "http://127.0.0.1"},
    {"http://3232235530/", "http://192.168.0.10"},
    {"http://192.168.0.010/", "http://192.168.0.8"},
    // IPv6, compressed and in lower case.
    {"http://[::1]:8100/", "http://[::1]:8100"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]"},
    // No origin to share.
    {"", ""},
    {"about:blank", ""},
    {"data:text/html,x", ""},
    {"file:///C:/x", ""},
    {"javascript:alert(1)", ""},
    {"app.selvarin.invalid/", ""},
    // Not an address at all.
    {"http://", ""},
    {"http://host:65536/", ""},
    {"http://host:12a/", ""},
    {"http://256.0.0.1/", ""},
    {"http://a b/", ""},
    {"http://a<b/", ""},
    {"http://[::1/", ""},
    {"http://[1:2:3]/", ""},
    {"http://[::1]x/", ""},
};

TEST(UrlOrigin, MatchesTheEnginesOrigin) {
    for (const Case& c : CASES) EXPECT_EQ(sv::platform::url_origin(c.url), c.origin) << "for \"" << c.url << "\"";
}

}  // namespace
