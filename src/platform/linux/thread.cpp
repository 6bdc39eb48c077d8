// Threads nobody waits for.
#include "thread.hpp"

#include <thread>

namespace sv::platform {

void run_detached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace sv::platform
