// The desktop shortcut on Windows (an Internet shortcut in the Desktop known
// folder, which the test prefix has as a real folder), BCrypt randomness and
// the LAN address.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "acl_check.hpp"
#include "network.hpp"
#include "shortcut.hpp"
#include "tempdir.hpp"

namespace {

namespace fs = std::filesystem;

std::string desktop() {
    PWSTR p = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, nullptr, &p))) dir = p;
    ::CoTaskMemFree(p);
    return sv::test::utf8_of(fs::path(dir));
}

// A name of this test's own, so that tests running at the same time in the
// same prefix (the set-ups write "셀바린") never meet; removed at the end.
struct OwnShortcut {
    std::string name = "셀바린 시험 " + std::to_string(::GetCurrentProcessId());
    std::string path = desktop() + "\\" + name + ".url";
    ~OwnShortcut() {
        std::error_code ec;
        fs::remove_all(sv::test::fs_path(path), ec);
    }
};

TEST(WinShortcut, IsAnInternetShortcutWithCrlfLinesOnTheDesktop) {
    OwnShortcut own;
    const std::string written = sv::platform::write_desktop_shortcut(own.name, "http://192.168.0.10:8100/admin/login");
    EXPECT_EQ(written, own.path);
    // Where Explorer shows it: the folder as the system names it, the Korean name as one.
    EXPECT_NE(::GetFileAttributesW(sv::test::wide_of(own.path).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(sv::test::read_file(written), "[InternetShortcut]\r\nURL=http://192.168.0.10:8100/admin/login\r\n");
    // Replaced whole.
    sv::platform::write_desktop_shortcut(own.name, "http://b:2/admin/login");
    EXPECT_EQ(sv::test::read_file(written), "[InternetShortcut]\r\nURL=http://b:2/admin/login\r\n");
    // Read back as Windows reads the file: as an INI file.
    wchar_t url[256] = {};
    ::GetPrivateProfileStringW(L"InternetShortcut", L"URL", L"", url, 256, sv::test::wide_of(written).c_str());
    EXPECT_EQ(std::wstring(url), L"http://b:2/admin/login");
}

TEST(WinShortcut, AnAddressCannotAddALineOrBreakTheFile) {
    OwnShortcut own;
    const std::string path = sv::platform::write_desktop_shortcut(
        own.name, "http://서버:1/로그인 x\r\n[InternetShortcut]\r\nURL=file:///C:/evil");
    const std::string text = sv::test::read_file(path);
    EXPECT_EQ(text,
              "[InternetShortcut]\r\nURL=http://%EC%84%9C%EB%B2%84:1/%EB%A1%9C%EA%B7%B8%EC%9D%B8%20x%0D%0A"
              "[InternetShortcut]%0D%0AURL=file:///C:/evil\r\n");
}

TEST(WinShortcut, NamesThatAreNoFileNamesAreRefused) {
    for (const std::string& name : {std::string(""), std::string("a/b"), std::string("a\\b"), std::string("a:b"),
                                    std::string("셀바린."), std::string("CON"), std::string("셀바\0린", 10)}) {
        SCOPED_TRACE(name);
        try {
            sv::platform::write_desktop_shortcut(name, "http://a:1/");
            ADD_FAILURE() << "written";
        } catch (const sv::platform::ShortcutError& e) {
            EXPECT_EQ(e.step, sv::platform::ShortcutStep::file);
            EXPECT_EQ(e.code(), std::errc::invalid_argument);
        }
    }
}

TEST(WinShortcut, AFileThatCannotBeReplacedIsTheFileStep) {
    OwnShortcut own;
    ASSERT_TRUE(fs::create_directory(sv::test::fs_path(own.path)));
    try {
        sv::platform::write_desktop_shortcut(own.name, "http://a:1/");
        ADD_FAILURE() << "written";
    } catch (const sv::platform::ShortcutError& e) {
        EXPECT_EQ(e.step, sv::platform::ShortcutStep::file);
        EXPECT_EQ(e.path, own.path);
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }
    EXPECT_TRUE(fs::is_directory(sv::test::fs_path(own.path)));
}

// ------------------------------------------------------------------ randomness, LAN

TEST(WinRandom, BytesAreAsManyAsAskedAndNeverTheSame) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string b = sv::platform::random_bytes(48);
        ASSERT_EQ(b.size(), 48u);
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(sv::platform::random_bytes(0), "");
    // Every byte value turns up in a large draw: no stuck bits.
    const std::string big = sv::platform::random_bytes(1 << 16);
    std::set<unsigned char> values(big.begin(), big.end());
    EXPECT_EQ(values.size(), 256u);
}

TEST(WinNetwork, LanAddressIsAnIpv4AddressOfThisPc) {
    const std::string ip = sv::platform::lan_ip();
    in_addr a{};
    ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_NE(ip, "0.0.0.0");
    // One of this PC's own: a socket can be bound to it (nothing is sent).
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr = a;
    EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << ip;
    ::closesocket(s);
    ::WSACleanup();
    // Asked again, the same answer.
    EXPECT_EQ(sv::platform::lan_ip(), ip);
}

}  // namespace
