// The log of handled and swallowed failures: real files, its bound and its one
// older copy, what reaches it from the app and the backend, and what never does.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base_env.hpp"
#include "bridge.hpp"
#include "errors.hpp"
#include "failure_note.hpp"
#include "fake_window.hpp"
#include "files.hpp"
#include "log.hpp"
#include "names.hpp"
#include "start.hpp"
#include "sv_text.hpp"
#include "tempdir.hpp"

using namespace sv::core;
using sv::test::FakeReply;
using sv::test::read_file;

namespace {

[[maybe_unused]] auto* base_env = ::testing::AddGlobalTestEnvironment(new sv::test::BaseEnv());

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "the last note is not a whole line";
    return out;
}

std::uintmax_t size_of(const std::string& path) { return std::filesystem::file_size(sv::test::fs_path(path)); }

// A log in a folder of its own (of a Korean name: paths are UTF-8 everywhere).
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(sv::test::fs_path(dir / "로그"));
        log::to_file(path);
    }
    void TearDown() override { log::to_nowhere(); }
    std::string text() const { return sv::test::exists(path) ? read_file(path) : ""; }

    sv::test::TempDir dir;
    const std::string path = dir / "로그" + static_cast<char>(std::filesystem::path::preferred_separator) +
                             names::LOG_FILE;
    const std::string old = path + names::LOG_OLD_SUFFIX;
};

}  // namespace

TEST_F(LogFile, ANoteIsOneStampedLineOfWhereAndWhat) {
    log::note("tray: open", "첫 줄\r\n둘째 줄\t끝");
    log::note("window: destroy", "again");
    const auto lines = lines_of(text());
    ASSERT_EQ(lines.size(), 2u);
    // "2026-03-05 08:07:09 " then the note.
    ASSERT_GT(lines[0].size(), 20u);
    EXPECT_EQ(lines[0][4], '-');
    EXPECT_EQ(lines[0][19], ' ');
    EXPECT_EQ(lines[0].substr(20), "tray: open: 첫 줄  둘째 줄 끝");
    EXPECT_EQ(lines[1].substr(20), "window: destroy: again");
}

TEST_F(LogFile, ItStaysWithinItsBoundWithOneOlderCopy) {
    // Notes of a known length, numbered, until the log has been moved aside twice.
    const std::string filler(1000, 'x');
    const std::size_t line_bytes = std::string("2026-03-05 08:07:09 n: 00000 ").size() + filler.size() + 1;
    const std::size_t per_file = names::LOG_MAX_BYTES / line_bytes;
    const std::size_t total = per_file * 2 + per_file / 2;
    auto numbered = [](std::size_t i) {
        std::string n = std::to_string(i);
        return std::string(5 - n.size(), '0') + n;
    };
    for (std::size_t i = 0; i < total; ++i) {
        log::note("n", numbered(i) + " " + filler);
        ASSERT_LE(size_of(path), names::LOG_MAX_BYTES) << "note " << i;
        if (sv::test::exists(old)) {
            ASSERT_LE(size_of(old), names::LOG_MAX_BYTES) << "note " << i;
        }
    }
    const auto now = lines_of(text()), before = lines_of(read_file(old));
    ASSERT_FALSE(now.empty());
    ASSERT_FALSE(before.empty());
    // The newest note is in the log, the ones just before it in the older copy,
    // and the first ones are gone with the copy that was replaced.
    EXPECT_NE(now.back().find("n: " + numbered(total - 1) + " "), std::string::npos);
    EXPECT_NE(before.back().find("n: " + numbered(total - 1 - now.size()) + " "), std::string::npos);
    EXPECT_EQ(text().find("n: 00000 "), std::string::npos);
    EXPECT_EQ(read_file(old).find("n: 00000 "), std::string::npos);
}

TEST_F(LogFile, ALongNoteIsCutToWholeCharacters) {
    std::string what;
    while (what.size() < names::LOG_NOTE_BYTES * 2) what += "가나다";
    log::note("where", what);
    const auto lines = lines_of(text());
    ASSERT_EQ(lines.size(), 1u);
    const std::string note = lines[0].substr(20);
    EXPECT_LE(note.size(), names::LOG_NOTE_BYTES);
    EXPECT_GT(note.size(), names::LOG_NOTE_BYTES - 3);
    EXPECT_EQ(sv::text::valid_utf8(note), note);
    EXPECT_EQ((note.size() - std::string("where: ").size()) % 3, 0u) << "a character was cut in two";
}

TEST_F(LogFile, SecretsAreMaskedWhereverTheyStand) {
    const std::string pw = "s3cret-Pass!";
    struct Case { std::string what; std::string want; } cases[] = {
        {"bad password " + pw, "bad password ***"},
        {pw + pw + " twice", "****** twice"},
        {"no secret here", "no secret here"},
        // Far past the cut: masked before it, so no piece of it is kept.
        {std::string(names::LOG_NOTE_BYTES - 12, 'a') + pw, ""},
    };
    for (const auto& c : cases) {
        log::to_nowhere();
        std::filesystem::remove(sv::test::fs_path(path));
        log::to_file(path);
        log::note("w", c.what, {pw, ""});
        const std::string got = text();
        EXPECT_EQ(got.find("s3cret"), std::string::npos) << got;
        EXPECT_EQ(got.find("Pass!"), std::string::npos) << got;
        if (!c.want.empty()) {
            EXPECT_EQ(lines_of(got).at(0).substr(20), "w: " + c.want);
        }
    }
}

TEST_F(LogFile, WhatACatchHeldIsDescribedByItsKind) {
    try {
        throw ConfigError("설정 파일을 읽지 못했습니다");
    } catch (...) {
        log::note_caught("start-up");
    }
    try {
        throw 42;
    } catch (...) {
        log::note_caught("odd");
    }
    // A backend's swallowed failure arrives through the seam's note.
    try {
        throw std::runtime_error("no main loop");
    } catch (...) {
        sv::platform::note_caught("gtk: work on the main loop");
    }
    const auto lines = lines_of(text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(20), "start-up: ConfigError: 설정 파일을 읽지 못했습니다");
    EXPECT_EQ(lines[1].substr(20), "odd: an exception of a type not derived from std::exception");
    EXPECT_EQ(lines[2].substr(20), "gtk: work on the main loop: std::runtime_error: no main loop");

    // Nowhere: neither the app's notes nor the backend's are kept.
    log::to_nowhere();
    log::note("after", "dropped");
    try {
        throw std::runtime_error("dropped too");
    } catch (...) {
        sv::platform::note_caught("gtk");
    }
    EXPECT_EQ(lines_of(text()).size(), 3u);
}

TEST_F(LogFile, ALogThatCannotBeWrittenFailsNothing) {
    // Its folder gone; a folder where the file belongs. The note is dropped,
    // nothing is made in its place, and the program goes on.
    const std::string folder = dir / "로그";
    std::filesystem::remove_all(sv::test::fs_path(folder));
    EXPECT_NO_THROW(log::note("w", "into a missing folder"));
    EXPECT_FALSE(sv::test::exists(folder));

    std::filesystem::create_directories(sv::test::fs_path(path));
    EXPECT_NO_THROW(log::note("w", "onto a folder"));
    EXPECT_TRUE(std::filesystem::is_directory(sv::test::fs_path(path)));
    EXPECT_TRUE(std::filesystem::is_empty(sv::test::fs_path(path)));
}

TEST_F(LogFile, AFailedBridgeCallIsNotedWithoutThePasswordItCarried) {
    // A set-up whose runner fails with a message that repeats the password (as
    // a component's error text might): the page hears it, the log never does.
    const std::string pw = "pw-7Kq!z9long";
    Api api;
    api.services.may_change_installation = [] { return false; };
    api.services.change_elevated = [&](const std::string&, const json& arg) -> json {
        throw DesktopError("계정을 만들지 못했습니다: " + arg.at("pw").get<std::string>());
    };
    const json arg = {{"code", "seoul01"}, {"name", "서울치과"}, {"uid", "admin"}, {"pw", pw}, {"port", "9001"}};
    auto reply = std::make_shared<FakeReply>();
    api.handle({"setup_server", arg.dump(), "app://local/", Document::setup_page}, reply);
    ASSERT_TRUE(reply->wait());
    EXPECT_FALSE(reply->ok);

    const std::string logged = text();
    EXPECT_NE(logged.find("bridge: setup_server: DesktopError: 계정을 만들지 못했습니다: ***"), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find(pw), std::string::npos) << logged;
    EXPECT_EQ(logged.find("seoul01"), std::string::npos) << "the call's argument is not the log's";
}

TEST_F(LogFile, ATrayActionThatFailsIsNoted) {
    // The tray's "open" on a window that cannot be shown any more.
    struct GoneWindow : sv::test::FakeWindow {
        using FakeWindow::FakeWindow;
        void show() override { throw DesktopError("창이 이미 닫혔습니다"); }
    };
    Desktop d;
    std::shared_ptr<sv::test::FakeTray> tray;
    d.make_tray = [&](const std::string&, const std::string&, const std::string&, unsigned,
                      std::vector<sv::platform::TrayItem> items) {
        tray = std::make_shared<sv::test::FakeTray>();
        tray->items = std::move(items);
        return tray;
    };
    auto window = std::make_shared<GoneWindow>(WindowSettings{});
    make_tray(d, window, [] { return std::string("http://127.0.0.1:8100"); });
    ASSERT_TRUE(tray);
    tray->items.at(0).action();
    EXPECT_NE(text().find("window: bring forward: DesktopError: 창이 이미 닫혔습니다"), std::string::npos) << text();
}
