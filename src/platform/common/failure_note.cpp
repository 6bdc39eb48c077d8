#include "failure_note.hpp"

#include <atomic>

namespace sv::platform {

namespace {
// Set once a role has chosen its log, read from any thread.
std::atomic<FailureNote> current_note{nullptr};
}  // namespace

void set_failure_note(FailureNote note) noexcept { current_note.store(note); }

void note_caught(const char* where) noexcept {
    if (const FailureNote note = current_note.load()) note(where, std::current_exception());
}

}  // namespace sv::platform
