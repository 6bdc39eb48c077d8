// LAN address, random bytes, URL-safe Base64, local time stamps and line input.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "sockets.hpp"

#include "base64.hpp"
#include "console.hpp"
#include "env_var.hpp"
#include "network.hpp"
#include "time_text.hpp"

namespace {

TEST(LanIp, IsAUsableIpv4Address) {
    const std::string ip = sv::platform::lan_ip();
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_NE(ip, "0.0.0.0");
}

TEST(RandomBytes, GivesTheLengthAskedAndDiffersEachTime) {
    EXPECT_EQ(sv::platform::random_bytes(0), "");
    const auto a = sv::platform::random_bytes(48);
    const auto b = sv::platform::random_bytes(48);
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
        EXPECT_EQ(sv::core::base64url_nopad(c.in), c.out) << c.out;
    EXPECT_EQ(sv::core::base64url_nopad(std::string(48, '\xff')).size(), 64u);  // the key file's line
}

TEST(TimeStamp, FieldsPaddedYearInFull) {
    struct Case {
        int year, mon, mday, hour, min, sec;
        const char* out;
    };
    for (const Case& c : {Case{2026, 2, 5, 8, 7, 9, "2026-03-05 08:07:09"}, Case{1999, 11, 31, 23, 59, 59, "1999-12-31 23:59:59"},
                          Case{2000, 0, 1, 0, 0, 0, "2000-01-01 00:00:00"}}) {
        std::tm tm{};
        tm.tm_year = c.year - 1900, tm.tm_mon = c.mon, tm.tm_mday = c.mday;
        tm.tm_hour = c.hour, tm.tm_min = c.min, tm.tm_sec = c.sec;
        EXPECT_EQ(sv::core::time_stamp(tm), c.out);
    }
}

// The system's own time-zone rules, read again after each change of TZ.
void reread_time_zone() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

TEST(TimeStamp, LocalTimeInTheTimeZoneSet) {
    const long long when = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
    struct Case {
        const char* tz;
        const char* out;
    };
    for (const Case& c : {Case{"UTC0", "2023-11-14 22:13:20"}, Case{"KST-9", "2023-11-15 07:13:20"},
                          Case{"EST5", "2023-11-14 17:13:20"}}) {
        {
            sv::test::EnvVar tz("TZ", c.tz);
            reread_time_zone();
            EXPECT_EQ(sv::core::local_time_stamp(when), c.out) << c.tz;
        }
        reread_time_zone();
    }
}

TEST(ReadLine, LinesWithoutTheirBreaksThenEndOfInput) {
    const auto dir = std::filesystem::temp_directory_path() / ("sv-readline-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = (dir / "input").string();
    std::ofstream(file, std::ios::binary) << "first\r\nsecond\n\nlast";
    ASSERT_NE(std::freopen(file.c_str(), "r", stdin), nullptr);
    EXPECT_FALSE(sv::platform::stdin_is_terminal());
    EXPECT_EQ(sv::platform::read_line(false), "first");
    EXPECT_EQ(sv::platform::read_line(true), "second");  // not a terminal: read as usual
    EXPECT_EQ(sv::platform::read_line(false), "");
    EXPECT_EQ(sv::platform::read_line(false), "last");
    EXPECT_EQ(sv::platform::read_line(false), std::nullopt);
    std::fclose(stdin);  // lets go of the file, which Windows cannot remove while it is open
    std::filesystem::remove_all(dir);
}

}  // namespace
