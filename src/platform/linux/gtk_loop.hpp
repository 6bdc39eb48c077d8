// The GTK thread and how other threads reach it.
//
// GTK may only be used from one thread: the one that first initialised it (in
// practice the main thread, through create_window). Work from any other thread
// is queued on the default main context as an idle source. We deliberately do
// not use g_main_context_invoke: when the loop is not running (before run() or
// after it returned) it would acquire the context and run the function right
// there, on the calling thread, which is exactly what must never happen.
#pragma once

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include "failure_note.hpp"

namespace sv::platform::gtk {

struct LoopState {
    std::mutex mutex;
    bool tried = false;
    bool ok = false;
    std::thread::id thread;
    std::atomic<bool> running{false};  // gtk_main() is running on the GTK thread
};

inline LoopState& loop_state() {
    static LoopState state;
    return state;
}

// Initialises GTK on the calling thread the first time, which then becomes the
// GTK thread. False when there is no display (remembered: GTK cannot retry).
inline bool ensure_gtk() {
    auto& s = loop_state();
    std::lock_guard lock(s.mutex);
    if (!s.tried) {
        s.tried = true;
        // GtkBuilder looks a type up by name among the process's global
        // symbols, and when it misses it registers every type GTK has, which
        // pages in most of GTK's code (0.75 MiB). GTK came with the desktop
        // module, whose libraries are not global: made so here, it is found.
        // Only GTK's own symbols join them; the module still exports nothing.
        (void)dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
        s.ok = gtk_init_check(nullptr, nullptr);
        if (s.ok) s.thread = std::this_thread::get_id();
    }
    return s.ok;
}

inline bool on_gtk_thread() {
    auto& s = loop_state();
    std::lock_guard lock(s.mutex);
    return s.ok && s.thread == std::this_thread::get_id();
}

inline bool gtk_established() {
    auto& s = loop_state();
    std::lock_guard lock(s.mutex);
    return s.ok;
}

inline bool loop_running() { return loop_state().running.load(); }

// Queues `fn` on the GTK thread's loop; it runs once the loop iterates.
inline void post(std::function<void()> fn) {
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            try {
                (*f)();
            } catch (...) {
                // Nothing may unwind through the C main loop.
                note_caught("gtk: work on the main loop");
            }
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(src, nullptr);
    g_source_unref(src);
}

// Runs `fn` on the GTK thread: at once when already there, queued otherwise.
inline void run_on_gtk(std::function<void()> fn) {
    if (on_gtk_thread()) {
        fn();
    } else {
        post(std::move(fn));
    }
}

// Runs `fn` on the GTK thread and waits until it has finished. When the GTK
// thread does not take it up within `timeout`, the call is dropped (it will not
// run later either) and false is returned. Once started it is waited for.
inline bool run_on_gtk_and_wait(std::function<void()> fn, std::chrono::milliseconds timeout) {
    if (on_gtk_thread()) {
        fn();
        return true;
    }
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false, done = false, abandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    post([shared, fn = std::move(fn)] {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->abandoned) return;
            shared->started = true;
        }
        try {
            fn();
        } catch (...) {
            note_caught("gtk: work waited for on the main loop");
        }
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_for(lock, timeout, [&] { return shared->started; })) {
        shared->abandoned = true;
        return false;
    }
    shared->cv.wait(lock, [&] { return shared->done; });
    return true;
}

}  // namespace sv::platform::gtk
