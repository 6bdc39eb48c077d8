// Threads nobody waits for, made by the C runtime directly. The threads
// library's detached threads are not used: when one ends while the next is
// made (a bridge call after a bridge call, under load), the library now and
// then loses the new one, which never runs and leaves its caller waiting.
#include "thread.hpp"

#include <memory>
#include <system_error>

#include <windows.h>
#include <process.h>

namespace sv::platform {

namespace {

unsigned __stdcall start(void* p) {
    const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
    (*fn)();
    return 0;
}

}  // namespace

void run_detached(std::function<void()> fn) {
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    const uintptr_t thread = ::_beginthreadex(nullptr, 0, start, owned.get(), 0, nullptr);
    if (thread == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
    owned.release();  // the thread's own now
    ::CloseHandle(reinterpret_cast<HANDLE>(thread));
}

}  // namespace sv::platform
