// The process tests' programs on Windows: sv_child.exe, each step one of its
// arguments (see its source), started by its full path.
#include "process_runner.hpp"

#include <cstdio>
#include <filesystem>

#include <windows.h>

#include "files.hpp"

namespace sv::test::process {

namespace {

// Absolute, so that the tests that change the current folder still find it.
const std::string& child() {
    static const std::string path =
        sv::platform::utf8_of(std::filesystem::absolute(sv::platform::fs_path(SV_CHILD_EXE)));
    return path;
}

std::string hex(const std::string& raw) {
    std::string h;
    char buf[4];
    for (unsigned char c : raw) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        h += buf;
    }
    return h;
}

}  // namespace

std::vector<std::string> program(const std::vector<Step>& steps) {
    std::vector<std::string> argv{child()};
    for (const Step& s : steps) {
        switch (s.kind) {
        case Step::out: argv.push_back("out=" + s.text); break;
        case Step::err: argv.push_back("err=" + s.text); break;
        case Step::fill_out: argv.push_back("fill=" + std::to_string(s.n) + "," + s.c + ",o"); break;
        case Step::fill_err: argv.push_back("fill=" + std::to_string(s.n) + "," + s.c + ",e"); break;
        case Step::bytes: argv.push_back("hex=" + hex(s.text)); break;
        case Step::stdin_size: argv.push_back("stdin"); break;
        case Step::sleep: argv.push_back("sleep=" + std::to_string(s.n)); break;
        case Step::spawn: argv.push_back("spawn=" + s.text); break;
        case Step::close_output: argv.push_back("close"); break;
        case Step::cwd: argv.push_back("cwd=" + s.text); break;
        case Step::exit: argv.push_back("exit=" + std::to_string(s.n)); break;
        }
    }
    return argv;
}

// Each as the program's own command-line parser reads it back (the child
// writes them in code page 949, as Korean Windows' programs do).
std::vector<std::string> echo_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> argv{child(), "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// 259 is also what Windows says of a process that still runs; 0xC0000005 is
// how a crashed program ends.
std::vector<unsigned long> special_exit_statuses() { return {259, 0xC0000005ul}; }

// Code page 949, what Korean Windows' tools write.
std::vector<Decoding> decodings() {
    return {
        {"KoreanText", "\xC7\xD1\xB1\xDB\x20\xC5\xD7\xBD\xBA\xC6\xAE", "한글 테스트"},
        {"ByteNotInTheCodePage", "\x41\xFF\x42", "A\xEF\xBF\xBD" "B"},
        {"LeadByteCutOffAtTheEnd", "\x41\xC7", "A\xEF\xBF\xBD"},
        {"LeadByteBeforeAnAsciiByte", "\xC7\xD1\xC7\x41", "한\xEF\xBF\xBD" "A"},
        {"ExtensionOfEucKr", "\x81\x41", "갂"},
    };
}

// Long enough for a loaded machine to start both programs under Wine first.
HangLimits hang_limits() { return {5, 12.0}; }

bool ends_within(long pid, std::chrono::milliseconds limit) {
    const HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return true;
    const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

void end(long pid) {
    if (const HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
        ::TerminateProcess(h, 1);
        ::WaitForSingleObject(h, 5000);
        ::CloseHandle(h);
    }
}

// An ended process leaves nothing to reap here.
bool no_child_left_within(std::chrono::milliseconds) { return true; }

}  // namespace sv::test::process
