// Requests to end the process held while a set-up replaces the installation
// files: the signal waits for the last holder, ends a read under way wherever it
// lands, and then ends the process as it would have. Each case runs in a child
// process of its own, since its signal handling is the process's.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console.hpp"

namespace {

using namespace std::chrono_literals;

// Standard input that neither ends nor gets a line: a pipe whose writing end
// this process keeps open. A read that is never ended ends the child by the
// alarm, so the case fails instead of hanging.
void stdin_that_waits() {
    int fds[2];
    if (::pipe(fds) != 0 || ::dup2(fds[0], 0) != 0) _exit(90);
    ::alarm(60);
}

void say(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void held_until_the_last_holder_goes() {
    stdin_that_waits();
    {
        sv::platform::EndingHeld outer;
        {
            sv::platform::EndingHeld inner;
            ::raise(SIGTERM);
            if (!sv::platform::ending_requested()) _exit(1);
        }
        // Still held: a read asked for now ends at once instead of waiting.
        if (!sv::platform::ending_requested()) _exit(2);
        if (sv::platform::read_line(false)) _exit(3);
        say("still here\n");
    }
    _exit(4);  // the signal has ended the process before this
}

void a_read_ends_wherever_the_signal_lands() {
    stdin_that_waits();
    sv::platform::EndingHeld hold;
    // Taken by another thread, the signal must still end this thread's read.
    std::thread other([] {
        std::this_thread::sleep_for(300ms);
        ::pthread_kill(::pthread_self(), SIGINT);
    });
    const auto line = sv::platform::read_line(true);
    other.join();
    if (line || !sv::platform::ending_requested()) _exit(1);
    say("read ended\n");
}

void an_ignored_signal_stays_ignored() {
    std::signal(SIGHUP, SIG_IGN);
    {
        sv::platform::EndingHeld hold;
        ::raise(SIGHUP);
        if (sv::platform::ending_requested()) _exit(1);
    }
    ::raise(SIGHUP);
    _exit(0);
}

void without_a_holder_nothing_is_held() {
    {
        sv::platform::EndingHeld hold;
    }
    ::raise(SIGTERM);
    _exit(0);
}

class EndingHeldDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EndingHeldDeathTest, ASignalWaitsForTheLastHolderThenEndsTheProcessAsItWould) {
    EXPECT_EXIT(held_until_the_last_holder_goes(), testing::KilledBySignal(SIGTERM), "still here");
    EXPECT_EXIT(without_a_holder_nothing_is_held(), testing::KilledBySignal(SIGTERM), "");
}

TEST_F(EndingHeldDeathTest, AReadUnderWayEndsWhicheverThreadTakesTheSignal) {
    EXPECT_EXIT(a_read_ends_wherever_the_signal_lands(), testing::KilledBySignal(SIGINT), "read ended");
}

TEST_F(EndingHeldDeathTest, ASignalTheProcessIgnoresStaysIgnored) {
    EXPECT_EXIT(an_ignored_signal_stays_ignored(), testing::ExitedWithCode(0), "");
}

}  // namespace
