// Threads nobody waits for.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <functional>

namespace sv::platform {

// Runs `fn` on a new thread that nobody waits for (it may still run when the
// process ends). Throws std::system_error when no thread can be made. Not
// std::thread's detach on every system: under load the Windows threads library
// loses a detached thread's successor now and then, which then never runs.
void run_detached(std::function<void()> fn);

}  // namespace sv::platform
