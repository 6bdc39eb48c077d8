// Back-off for logins, per id and per peer address.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sv_local {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Policy {
        // Failures in a row before the first lock; each failure after that doubles it.
        int failures_per_id = 5;
        int failures_per_peer = 10;
        std::chrono::seconds first_lock{3};
        std::chrono::seconds longest_lock{15 * 60};
        // Failures this old (and no lock left) are forgotten.
        std::chrono::seconds forget_after{15 * 60};
        // Password checks of one peer at a time; each takes a tenth of a second and
        // much memory, so more would only queue up on the server's workers.
        int in_flight_per_peer = 2;
        std::size_t max_records = 10000;
    };

    enum class Outcome { success, failure, not_checked };

    LoginThrottle() = default;
    explicit LoginThrottle(Policy policy) : policy_(policy) {}

    struct Verdict {
        int wait_seconds = 0;  // 0: go on; the try is then in flight until finish()
        bool busy = false;     // held back by the peer's tries under way, not by a lock
    };
    // Before a password is checked: whether `peer` may try `user_id` now.
    Verdict begin(const std::string& peer, const std::string& user_id, Clock::time_point now);
    // After the check: a success clears the failures of the id and of the peer.
    void finish(const std::string& peer, const std::string& user_id, Outcome outcome, Clock::time_point now);

private:
    struct Record {
        int failures = 0;
        Clock::time_point last{};
        Clock::time_point locked_until{};
    };
    using Records = std::unordered_map<std::string, Record>;

    void fail(Records& records, const std::string& key, int allowed, Clock::time_point now);
    void prune(Records& records, Clock::time_point now);

    Policy policy_;
    std::mutex mu_;
    Records ids_, peers_;
    std::unordered_map<std::string, int> in_flight_;
};

}  // namespace sv_local
