#include "log.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "console.hpp"
#include "errors.hpp"
#include "failure_note.hpp"
#include "files.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "sv_text.hpp"
#include "time_text.hpp"

namespace sv::core::log {

namespace {

enum class To { nowhere, file, standard_error };

struct Sink {
    std::mutex mu;
    To to = To::nowhere;
    std::string path;
};

// Never destroyed: a detached thread may still note something while the
// process ends.
Sink& sink() {
    static Sink* s = new Sink;
    return *s;
}

void backend_note(const char* where, std::exception_ptr what) noexcept {
    try {
        note(where ? where : "", describe(what));
    } catch (...) {
        // describe ran out of memory: nothing more can be said.
    }
}

void replace_all(std::string& text, const std::string& what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// One line of valid UTF-8, secrets masked first (so that no cut can leave a
// piece of one), at most LOG_NOTE_BYTES.
std::string note_text(std::string_view where, std::string_view what, const std::vector<std::string>& secrets) {
    std::string masked(what);
    for (const std::string& s : secrets) replace_all(masked, s, names::LOG_MASK);
    std::string line = sv::text::valid_utf8(std::string(where) + ": " + masked);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (line.size() > names::LOG_NOTE_BYTES) {
        std::size_t cut = names::LOG_NOTE_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
    }
    return line;
}

// Appends `line` to the file, first moving a file that it would take past the
// limit to its one older copy. Anything but a plain file in the log's place is
// left alone (opening a pipe there could wait for ever).
void append(const std::string& path, const std::string& line) {
    namespace fs = std::filesystem;
    const fs::path file = sv::platform::fs_path(path);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) return;
    std::ios::openmode mode = std::ios::binary | std::ios::app;
    if (fs::exists(st)) {
        const std::uintmax_t size = fs::file_size(file, ec);
        if (!ec && size + line.size() > names::LOG_MAX_BYTES) {
            const fs::path old = sv::platform::fs_path(path + names::LOG_OLD_SUFFIX);
            fs::rename(file, old, ec);
            if (ec) {
                // Where a rename does not replace (or the old copy is held
                // open), start afresh rather than grow without a bound.
                fs::remove(old, ec);
                fs::rename(file, old, ec);
                if (ec) mode = std::ios::binary | std::ios::trunc;
            }
        }
    }
    std::ofstream out(file, mode);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace

void to_file(const std::string& path) {
    {
        std::lock_guard lock(sink().mu);
        sink().to = To::file;
        sink().path = path;
    }
    sv::platform::set_failure_note(&backend_note);
}

void to_standard_error() {
    {
        std::lock_guard lock(sink().mu);
        sink().to = To::standard_error;
        sink().path.clear();
    }
    sv::platform::set_failure_note(&backend_note);
}

void to_nowhere() {
    sv::platform::set_failure_note(nullptr);
    std::lock_guard lock(sink().mu);
    sink().to = To::nowhere;
    sink().path.clear();
}

std::string desktop_log_file() {
    const std::string folder = sv::platform::user_state_folder();
    return folder.empty() ? "" : join(folder, names::LOG_FILE);
}

void note(std::string_view where, std::string_view what, const std::vector<std::string>& secrets) noexcept {
    try {
        const std::string line = note_text(where, what, secrets);
        std::lock_guard lock(sink().mu);
        switch (sink().to) {
            case To::nowhere: return;
            case To::standard_error: sv::platform::write_stderr(line + "\n"); return;
            case To::file:
                append(sink().path, local_time_stamp(static_cast<long long>(std::time(nullptr))) + " " + line + "\n");
                return;
        }
    } catch (...) {
        // A note that cannot be written is dropped: logging never fails the program.
    }
}

void note_caught(std::string_view where, const std::vector<std::string>& secrets) noexcept {
    try {
        note(where, describe(std::current_exception()), secrets);
    } catch (...) {
        // describe ran out of memory: nothing more can be said.
    }
}

std::string describe(const std::exception_ptr& e) {
    if (!e) return "no exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return error_kind(x) + ": " + x.what();
    } catch (...) {
        return "an exception of a type not derived from std::exception";
    }
}

}  // namespace sv::core::log
