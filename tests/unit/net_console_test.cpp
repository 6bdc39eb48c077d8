// LAN address, random bytes, URL-safe Base64 and line input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sockets.hpp"

#include "base64.hpp"
#include "console.hpp"
#include "network.hpp"

namespace {

TEST(LanIp, IsAUsableIpv4Address) {
    const std::string ip = sv_platform::lan_ip();
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_NE(ip, "0.0.0.0");
}

TEST(RandomBytes, GivesTheLengthAskedAndDiffersEachTime) {
    EXPECT_EQ(sv_platform::random_bytes(0), "");
    const auto a = sv_platform::random_bytes(48);
    const auto b = sv_platform::random_bytes(48);
    EXPECT_EQ(a.size(), 48u);
    EXPECT_NE(a, b);
}

TEST(Base64Url, UrlSafeAlphabetWithoutPadding) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                          Case{"foob", "Zm9vYg"}, Case{"fooba", "Zm9vYmE"}, Case{"foobar", "Zm9vYmFy"},
                          Case{"\xfb\xff", "-_8"}, Case{"\xfb\xff\xbf", "-_-_"}, Case{std::string("\0\0", 2), "AAA"},
                          Case{std::string("\0\0\0", 3), "AAAA"}})
        EXPECT_EQ(sv_app::base64url_nopad(c.in), c.out) << c.out;
    EXPECT_EQ(sv_app::base64url_nopad(std::string(48, '\xff')).size(), 64u);  // the key file's line
}

TEST(ReadLine, LinesWithoutTheirBreaksThenEndOfInput) {
    const auto dir = std::filesystem::temp_directory_path() / ("sv-readline-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = (dir / "input").string();
    std::ofstream(file, std::ios::binary) << "first\r\nsecond\n\nlast";
    ASSERT_NE(std::freopen(file.c_str(), "r", stdin), nullptr);
    EXPECT_FALSE(sv_platform::stdin_is_terminal());
    EXPECT_EQ(sv_platform::read_line(false), "first");
    EXPECT_EQ(sv_platform::read_line(true), "second");  // not a terminal: read as usual
    EXPECT_EQ(sv_platform::read_line(false), "");
    EXPECT_EQ(sv_platform::read_line(false), "last");
    EXPECT_EQ(sv_platform::read_line(false), std::nullopt);
    std::fclose(stdin);  // lets go of the file, which Windows cannot remove while it is open
    std::filesystem::remove_all(dir);
}

}  // namespace
