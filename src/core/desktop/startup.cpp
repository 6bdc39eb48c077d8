#include <ctime>
#include <string>

#include "desktop.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "log.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "start.hpp"
#include "sv_config.hpp"
#include "texts.hpp"
#include "time_text.hpp"

namespace sv::core {

std::string startup_error_text(const std::string& kind, const std::string& message, std::time_t when) {
    const std::string stamp = local_time_stamp(static_cast<long long>(when));
    // The description stays on one line: every line break becomes "\n".
    std::string one_line;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r') {
            if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
            one_line += "\\n";
        } else if (message[i] == '\n') {
            one_line += "\\n";
        } else {
            one_line += message[i];
        }
    }
    return stamp + "\r\n" + kind + ": " + one_line;
}

std::string write_startup_error(const std::string& text) {
    try {
        sv::platform::write_file_atomic(paths().error_file, text);
        return paths().error_file;
    } catch (...) {
        // The user's own folder is tried next.
        log::note_caught("start-up error file");
    }
    try {
        const std::string folder = sv::platform::user_files_folder();
        if (folder.empty()) return "";
        const std::string there = join(folder, names::ERROR_FILE);
        sv::platform::write_file_atomic(there, text);
        return there;
    } catch (...) {
        // What the user sees still tells them.
        log::note_caught("start-up error file in the user's folder");
        return "";
    }
}

void record_startup_failure(const std::exception& e) noexcept {
    try {
        log::note("start-up", error_kind(e) + ": " + e.what());
        write_startup_error(startup_error_text(error_kind(e), e.what(), std::time(nullptr)));
    } catch (...) {
        log::note_caught("start-up error report");
    }
}

int report_startup_failure(const std::exception& e) {
    record_startup_failure(e);
    try {
        const std::string& brand = sv::config::settings().BRAND;
        const std::string text = texts::cannot_open(brand, e.what());
        // What is missing can be had: the user is offered its download page.
        const auto* desktop = dynamic_cast<const DesktopError*>(&e);
        if (desktop && !desktop->remedy.empty()) {
            if (sv::platform::ask_error_box(brand, text + "\n\n" + texts::OFFER_DOWNLOAD))
                sv::platform::open_in_browser(desktop->remedy);
        } else {
            sv::platform::show_error_box(brand, text);
        }
    } catch (...) {
        log::note_caught("start-up error box");
    }
    return 1;
}

}  // namespace sv::core
