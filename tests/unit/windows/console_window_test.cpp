// selvarin.exe --setup started by the desktop app in a console of its own
// (start_in_console), the way a person starts it from the waiting page or by a
// double click: a program of the GUI subsystem with no usable standard
// handles, which must make itself a console and ask there, and keep it open
// for its last lines until Enter is pressed. Driven through that
// console's own buffers (attached to it, reading the screen, writing key
// events), which needs a display under Wine: test_console_window.py runs this
// under a headless X server.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include "env_var.hpp"
#include "fake_log.hpp"
#include "process.hpp"
#include "tempdir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string MAIN_EXE = sv::test::utf8_of(fs::absolute(sv::test::fs_path(SV_MAIN_EXE)));
const std::string FAKE_COMPONENT = sv::test::utf8_of(fs::absolute(sv::test::fs_path(SV_FAKE_COMPONENT)));

// The process `exe_name` started by this one, once it is there.
DWORD child_named(const std::wstring& exe_name, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W e{};
        e.dwSize = sizeof e;
        DWORD found = 0;
        for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
            if (e.th32ParentProcessID == ::GetCurrentProcessId() && _wcsicmp(e.szExeFile, exe_name.c_str()) == 0)
                found = e.th32ProcessID;
        ::CloseHandle(snap);
        if (found) return found;
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

// The console of another process, attached to: what it shows, and keys typed into it.
class Console {
public:
    bool attach(DWORD pid, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            ::FreeConsole();
            if (::AttachConsole(pid)) {
                out_ = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
                in_ = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
                return out_ != INVALID_HANDLE_VALUE && in_ != INVALID_HANDLE_VALUE;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    ~Console() {
        if (out_ != INVALID_HANDLE_VALUE) ::CloseHandle(out_);
        if (in_ != INVALID_HANDLE_VALUE) ::CloseHandle(in_);
        ::FreeConsole();
    }
    // The screen's lines without their trailing blanks, joined by "\n"; the
    // second cell of a wide character is left out.
    std::wstring screen() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!::GetConsoleScreenBufferInfo(out_, &info)) return L"";
        const SHORT w = info.dwSize.X, h = info.dwSize.Y;
        std::vector<CHAR_INFO> cells(static_cast<std::size_t>(w) * h);
        SMALL_RECT area{0, 0, static_cast<SHORT>(w - 1), static_cast<SHORT>(h - 1)};
        if (!::ReadConsoleOutputW(out_, cells.data(), {w, h}, {0, 0}, &area)) return L"";
        std::wstring text;
        for (SHORT y = 0; y < h; ++y) {
            std::wstring line;
            for (SHORT x = 0; x < w; ++x) {
                const CHAR_INFO& c = cells[static_cast<std::size_t>(y) * w + x];
                if (c.Attributes & COMMON_LVB_TRAILING_BYTE) continue;
                line += c.Char.UnicodeChar ? c.Char.UnicodeChar : L' ';
            }
            while (!line.empty() && line.back() == L' ') line.pop_back();
            text += line + L"\n";
        }
        while (text.size() > 1 && text[text.size() - 2] == L'\n') text.pop_back();
        return text;
    }
    bool shows(const std::wstring& text, std::size_t times, std::chrono::seconds limit) const {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (count(screen(), text) >= times) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static std::size_t count(const std::wstring& in, const std::wstring& what) {
        std::size_t n = 0;
        for (auto at = in.find(what); at != std::wstring::npos; at = in.find(what, at + what.size())) ++n;
        return n;
    }
    void type(const std::wstring& text) const {
        std::vector<INPUT_RECORD> keys;
        for (const wchar_t ch : text + L"\r") {
            for (const BOOL down : {TRUE, FALSE}) {
                INPUT_RECORD r{};
                r.EventType = KEY_EVENT;
                r.Event.KeyEvent.bKeyDown = down;
                r.Event.KeyEvent.wRepeatCount = 1;
                r.Event.KeyEvent.wVirtualKeyCode = ch == L'\r' ? VK_RETURN : 0;
                r.Event.KeyEvent.uChar.UnicodeChar = ch;
                keys.push_back(r);
            }
        }
        DWORD n = 0;
        ::WriteConsoleInputW(in_, keys.data(), static_cast<DWORD>(keys.size()), &n);
    }

private:
    HANDLE out_ = INVALID_HANDLE_VALUE, in_ = INVALID_HANDLE_VALUE;
};

// The wizard started as the desktop app starts it, in an installation folder
// with the fake component, and its console attached to.
class WizardInConsole {
public:
    explicit WizardInConsole(const sv::test::TempDir& base)
        : log_(base / "calls.jsonl"), at_("SV_BASE", base.path()), calls_("SV_FAKE_LOG", log_),
          fail_("SV_FAKE_FAIL", std::nullopt) {
        fs::copy_file(sv::test::fs_path(FAKE_COMPONENT), sv::test::fs_path(base / "sv_local.dll"));
    }
    ~WizardInConsole() {
        if (process_) ::CloseHandle(process_);
    }
    WizardInConsole(const WizardInConsole&) = delete;
    WizardInConsole& operator=(const WizardInConsole&) = delete;

    void start(const std::string& folder) {
        const auto failure = sv::platform::start_in_console({MAIN_EXE, "--setup"}, folder);
        ASSERT_FALSE(failure.has_value());
        const DWORD pid = child_named(L"selvarin.exe", 20s);
        ASSERT_NE(pid, 0u) << "selvarin.exe did not start";
        process_ = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        ASSERT_TRUE(console.attach(pid, 30s)) << "it made no console";
    }

    // Types `text` once the `times`-th `prompt` shows, as a person takes a moment.
    void answer(const wchar_t* prompt, std::size_t times, const wchar_t* text) {
        ASSERT_TRUE(console.shows(prompt, times, 30s))
            << "no prompt " << sv::test::utf8_of(fs::path(prompt)) << " on:\n" << screen();
        std::this_thread::sleep_for(300ms);
        console.type(text);
    }

    bool ended_within(DWORD ms) const { return ::WaitForSingleObject(process_, ms) == WAIT_OBJECT_0; }
    DWORD status() const {
        DWORD status = 99;
        ::GetExitCodeProcess(process_, &status);
        return status;
    }
    std::string screen() { return sv::test::utf8_of(fs::path(console.screen())); }
    const std::string& log() const { return log_; }

    Console console;

private:
    std::string log_;
    sv::test::EnvVar at_, calls_, fail_;
    HANDLE process_ = nullptr;
};

TEST(ConsoleWindow, TheSetupStartedInAConsoleOfItsOwnAsksThereAndHidesThePassword) {
    sv::test::TempDir base;
    WizardInConsole wizard(base);
    ASSERT_NO_FATAL_FAILURE(wizard.start(base.path()));

    // Each answer once its prompt shows; the prompts' ends that are plain ASCII mark them.
    const struct {
        const wchar_t* prompt;
        std::size_t times;
        const wchar_t* answer;
    } script[] = {{L"[1]:", 1, L"1"},       {L".kr]:", 1, L""},          {L"):", 1, L"abc1"},
                  {L"\xba85:", 1, L"행복치과"}, {L"[8100]:", 1, L""},        {L"[y]:", 1, L"n"},
                  {L"[admin]:", 1, L"boss"}, {L"\xc0c1):", 1, L"short1"}, {L"\xc0c1):", 2, L"pw-secret-1"}};
    for (const auto& step : script) ASSERT_NO_FATAL_FAILURE(wizard.answer(step.prompt, step.times, step.answer));
    // The window it made goes with it: its last lines stay until Enter is pressed.
    ASSERT_TRUE(wizard.console.shows(L"Enter", 1, 30s)) << wizard.screen();
    EXPECT_FALSE(wizard.ended_within(2000)) << "it did not wait for Enter";
    EXPECT_NE(wizard.console.screen().find(L"설치 완료"), std::wstring::npos)
        << "the last line is not shown while it waits";
    wizard.console.type(L"");
    ASSERT_TRUE(wizard.ended_within(30000));
    // Still attached, the console and its last screen outlive the wizard.
    const std::wstring screen = wizard.console.screen();
    const std::string shown = sv::test::utf8_of(fs::path(screen));
    EXPECT_EQ(wizard.status(), 0u) << shown;
    EXPECT_NE(screen.find(L"=== 셀바린 설치 ==="), std::wstring::npos) << shown;
    EXPECT_NE(screen.find(L"[admin]: boss"), std::wstring::npos) << shown;
    EXPECT_NE(screen.find(L"병원명: 행복치과"), std::wstring::npos) << shown;
    EXPECT_NE(screen.find(L"설치 완료"), std::wstring::npos) << shown;
    EXPECT_EQ(screen.find(L"short1"), std::wstring::npos) << shown;
    EXPECT_EQ(screen.find(L"pw-secret-1"), std::wstring::npos) << shown;
    const auto made = sv::test::read_fake_log(wizard.log());
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back().args, (nlohmann::json{"fake-master", "boss", "pw-secret-1", "대표", true}));
}

}  // namespace

namespace {

BOOL WINAPI swallow_ctrl_c(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

TEST(ConsoleWindow, CtrlCAtThePasswordQuestionPutsTheFilesBackBeforeTheSetupEnds) {
    // By the password question the configuration is written and the clinic
    // registered: Ctrl-C ends the set-up as Ctrl-C does, once the files of the
    // earlier set-up are back.
    sv::test::TempDir base;
    WizardInConsole wizard(base);
    const std::string old_config = "{\"clinic_code\": \"OLD1\", \"port\": 8100}";
    const std::string old_agent = "{\r\n  \"clinic_code\": \"OLD1\",\r\n  \"db_password\": \"비밀\"\r\n}";
    sv::test::write_file(base / "sv_config.json", old_config);
    sv::test::write_file(base / "에이전트설정.json", old_agent);
    ASSERT_NO_FATAL_FAILURE(wizard.start(base.path()));
    const struct {
        const wchar_t* prompt;
        const wchar_t* answer;
    } script[] = {{L"[1]:", L"1"}, {L".kr]:", L""}, {L"):", L"abc1"}, {L"\xba85:", L"치과"},
                  {L"[8100]:", L""}, {L"[y]:", L"n"}, {L"[admin]:", L"boss"}};
    for (const auto& step : script) ASSERT_NO_FATAL_FAILURE(wizard.answer(step.prompt, 1, step.answer));
    ASSERT_TRUE(wizard.console.shows(L"\xc0c1):", 1, 30s)) << wizard.screen();
    std::this_thread::sleep_for(300ms);
    ASSERT_NE(sv::test::read_file(base / "sv_config.json"), old_config);  // written by now

    // Every process of the console gets it: this one lets it pass. The
    // handler stays for the rest of this process: Wine delivers the event on
    // a thread of its own, which on a busy machine may come only after the
    // set-up has ended, and the default handler would end this test program.
    ::SetConsoleCtrlHandler(swallow_ctrl_c, TRUE);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    // Windows' console ends the read at Ctrl-C; one that does not ends it at Enter.
    if (!wizard.ended_within(3000)) wizard.console.type(L"");
    ASSERT_TRUE(wizard.ended_within(60000)) << wizard.screen();
    EXPECT_EQ(wizard.status(), static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << wizard.screen();
    EXPECT_EQ(sv::test::read_file(base / "sv_config.json"), old_config);
    EXPECT_EQ(sv::test::read_file(base / "에이전트설정.json"), old_agent);
    for (const auto& e : fs::directory_iterator(sv::test::fs_path(base.path())))
        EXPECT_EQ(sv::test::utf8_of(e.path().filename()).find(".sv-keep"), std::string::npos);
}

}  // namespace
