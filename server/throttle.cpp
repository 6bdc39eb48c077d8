#include "throttle.hpp"

#include <algorithm>

namespace sv_local {

namespace {

int seconds_until(LoginThrottle::Clock::time_point t, LoginThrottle::Clock::time_point now) {
    if (t <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
    return static_cast<int>((ms + 999) / 1000);
}

}  // namespace

LoginThrottle::Verdict LoginThrottle::begin(const std::string& peer, const std::string& user_id,
                                            Clock::time_point now) {
    std::lock_guard lock(mu_);
    int wait = 0;
    if (const auto it = ids_.find(user_id); it != ids_.end()) wait = seconds_until(it->second.locked_until, now);
    if (const auto it = peers_.find(peer); it != peers_.end()) {
        wait = std::max(wait, seconds_until(it->second.locked_until, now));
    }
    if (wait > 0) return {wait, false};
    int& flying = in_flight_[peer];
    if (flying >= policy_.in_flight_per_peer) return {1, true};
    ++flying;
    return {};
}

void LoginThrottle::finish(const std::string& peer, const std::string& user_id, Outcome outcome,
                           Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (auto it = in_flight_.find(peer); it != in_flight_.end() && --it->second <= 0) in_flight_.erase(it);
    if (outcome == Outcome::success) {
        ids_.erase(user_id);
        peers_.erase(peer);
    } else if (outcome == Outcome::failure) {
        // Unknown ids are counted as known ones are, so a lock tells nothing either.
        fail(ids_, user_id, policy_.failures_per_id, now);
        fail(peers_, peer, policy_.failures_per_peer, now);
    }
}

void LoginThrottle::fail(Records& records, const std::string& key, int allowed, Clock::time_point now) {
    if (records.size() >= policy_.max_records && !records.count(key)) prune(records, now);
    Record& r = records[key];
    if (r.failures > 0 && now - r.last > policy_.forget_after && r.locked_until <= now) r.failures = 0;
    ++r.failures;
    r.last = now;
    if (r.failures < allowed) return;
    const int doublings = std::min(r.failures - allowed, 20);
    const auto lock = std::min<std::chrono::seconds>(policy_.first_lock * (1LL << doublings), policy_.longest_lock);
    r.locked_until = now + lock;
}

void LoginThrottle::prune(Records& records, Clock::time_point now) {
    for (auto it = records.begin(); it != records.end();) {
        const bool stale = now - it->second.last > policy_.forget_after && it->second.locked_until <= now;
        it = stale ? records.erase(it) : std::next(it);
    }
    // Still full: the record longest without a failure makes room.
    while (records.size() >= policy_.max_records) {
        records.erase(std::min_element(records.begin(), records.end(),
                                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
}

}  // namespace sv_local
