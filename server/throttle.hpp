// Back-off for logins: a delay that grows with each failure of one id from one
// client, and with the failures of one client whatever the ids. It holds up the
// client that failed, never the others: a guesser on another PC never keeps the
// owner out.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sv::local {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Policy {
        // Failures that cost nothing; from then on each one doubles the wait
        // before the next try, from first_delay up to longest_delay.
        int failures_per_client_id = 5;
        int failures_per_client = 10;
        std::chrono::seconds first_delay{1};
        std::chrono::seconds longest_delay{15 * 60};
        // Failures this old (and no wait left) are forgotten.
        std::chrono::seconds forget_after{15 * 60};
        // Password checks of one client at a time; each takes a tenth of a second
        // and much memory, so more would only queue up on the server's workers.
        int in_flight_per_client = 2;
        std::size_t max_records = 10000;
    };

    enum class Outcome { success, failure, not_checked };

    LoginThrottle() = default;
    explicit LoginThrottle(Policy policy) : policy_(policy) {}

    struct Verdict {
        int wait_seconds = 0;  // 0: go on; the try is then in flight until finish()
        bool busy = false;     // held back by the client's tries under way, not by a delay
    };
    // Before a password is checked: whether `client` (its address) may try `user_id` now.
    Verdict begin(const std::string& client, const std::string& user_id, Clock::time_point now);
    // After the check: a success clears the failures of the id from that client
    // and of the client.
    void finish(const std::string& client, const std::string& user_id, Outcome outcome, Clock::time_point now);

private:
    struct Record {
        int failures = 0;
        Clock::time_point last{};
        Clock::time_point wait_until{};
    };
    using Records = std::unordered_map<std::string, Record>;

    void fail(Records& records, const std::string& key, int free, Clock::time_point now);
    void prune(Records& records, Clock::time_point now);

    Policy policy_;
    std::mutex mu_;
    Records client_ids_, clients_;
    std::unordered_map<std::string, int> in_flight_;
};

}  // namespace sv::local
