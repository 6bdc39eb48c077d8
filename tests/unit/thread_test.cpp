// Threads nobody waits for: each one runs, also when it is made while the one
// before is ending, which is when the Windows threads library's own detached
// threads go missing under load.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "thread.hpp"

namespace {

struct Ran {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

TEST(RunDetached, EachOfManySuccessiveThreadsRuns) {
    for (int i = 0; i < 3000; ++i) {
        auto ran = std::make_shared<Ran>();
        sv::platform::run_detached([ran] {
            std::lock_guard<std::mutex> lock(ran->mu);
            ran->done = true;
            ran->cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(ran->mu);
        ASSERT_TRUE(ran->cv.wait_for(lock, std::chrono::seconds(60), [&] { return ran->done; }))
            << "thread " << i << " never ran";
    }
}

TEST(RunDetached, WhatTheThreadHoldsIsReleasedWhenItEnds) {
    auto held = std::make_shared<Ran>();
    std::weak_ptr<Ran> watch = held;
    auto ran = std::make_shared<Ran>();
    sv::platform::run_detached([held = std::move(held), ran] {
        std::lock_guard<std::mutex> lock(ran->mu);
        ran->done = true;
        ran->cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(ran->mu);
        ASSERT_TRUE(ran->cv.wait_for(lock, std::chrono::seconds(60), [&] { return ran->done; }));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!watch.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(watch.expired()) << "the function and what it captured outlive the thread";
}

}  // namespace
