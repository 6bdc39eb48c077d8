// What both backends' process starts do alike: the failures they report, and
// watching a started program to its end. The backends keep the system calls.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "process.hpp"
#include "thread.hpp"

namespace sv::platform::detail {

// True when `argv` names no program to start.
inline bool names_no_program(const std::vector<std::string>& argv) { return argv.empty() || argv[0].empty(); }

inline ProcessFailure failed(RunFailure kind, const std::vector<std::string>& argv) {
    ProcessFailure f;
    f.kind = kind;
    if (!argv.empty()) f.program = argv[0];
    return f;
}

inline ProcessFailure cannot_start(const std::vector<std::string>& argv, std::error_code why) {
    ProcessFailure f = failed(RunFailure::not_started, argv);
    f.error = why;
    return f;
}

inline ProcessFailure no_folder(const std::vector<std::string>& argv, const std::string& folder, std::error_code why) {
    ProcessFailure f = failed(RunFailure::no_folder, argv);
    f.folder = folder;
    f.error = why;
    return f;
}

// Runs `wait_for_end` (which returns once the started program has ended) and
// then `on_end` on a thread nobody waits for. With no thread to spare, nobody
// can tell when the program ends, so `on_end` is told at once that it has.
inline void after_end(std::function<void()> wait_for_end, std::function<void()> on_end) {
    try {
        run_detached([wait_for_end = std::move(wait_for_end), on_end] {
            wait_for_end();
            if (on_end) on_end();
        });
    } catch (const std::system_error&) {
        if (on_end) on_end();
    }
}

}  // namespace sv::platform::detail
