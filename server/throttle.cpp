#include "throttle.hpp"

#include <algorithm>

namespace sv::local {

namespace {

int seconds_until(LoginThrottle::Clock::time_point t, LoginThrottle::Clock::time_point now) {
    if (t <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
    return static_cast<int>((ms + 999) / 1000);
}

// One id from one client: the address and the id, which no id can pass for.
std::string client_id(const std::string& client, const std::string& user_id) {
    return std::to_string(client.size()) + ":" + client + user_id;
}

}  // namespace

LoginThrottle::Verdict LoginThrottle::begin(const std::string& client, const std::string& user_id,
                                            Clock::time_point now) {
    std::lock_guard lock(mu_);
    int wait = 0;
    if (const auto it = client_ids_.find(client_id(client, user_id)); it != client_ids_.end())
        wait = seconds_until(it->second.wait_until, now);
    if (const auto it = clients_.find(client); it != clients_.end())
        wait = std::max(wait, seconds_until(it->second.wait_until, now));
    if (wait > 0) return {wait, false};
    int& flying = in_flight_[client];
    if (flying >= policy_.in_flight_per_client) return {1, true};
    ++flying;
    return {};
}

void LoginThrottle::finish(const std::string& client, const std::string& user_id, Outcome outcome,
                           Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (auto it = in_flight_.find(client); it != in_flight_.end() && --it->second <= 0) in_flight_.erase(it);
    if (outcome == Outcome::success) {
        client_ids_.erase(client_id(client, user_id));
        clients_.erase(client);
    } else if (outcome == Outcome::failure) {
        // Unknown ids are counted as known ones are, so a wait tells nothing either.
        fail(client_ids_, client_id(client, user_id), policy_.failures_per_client_id, now);
        fail(clients_, client, policy_.failures_per_client, now);
    }
}

void LoginThrottle::fail(Records& records, const std::string& key, int free, Clock::time_point now) {
    if (records.size() >= policy_.max_records && !records.count(key)) prune(records, now);
    Record& r = records[key];
    if (r.failures > 0 && now - r.last > policy_.forget_after && r.wait_until <= now) r.failures = 0;
    ++r.failures;
    r.last = now;
    if (r.failures < free) return;
    const int doublings = std::min(r.failures - free, 20);
    const auto wait = std::min<std::chrono::seconds>(policy_.first_delay * (1LL << doublings), policy_.longest_delay);
    r.wait_until = now + wait;
}

void LoginThrottle::prune(Records& records, Clock::time_point now) {
    for (auto it = records.begin(); it != records.end();) {
        const bool stale = now - it->second.last > policy_.forget_after && it->second.wait_until <= now;
        it = stale ? records.erase(it) : std::next(it);
    }
    // Still full: the record longest without a failure makes room.
    while (records.size() >= policy_.max_records) {
        records.erase(std::min_element(records.begin(), records.end(),
                                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
}

}  // namespace sv::local
