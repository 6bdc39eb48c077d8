// A window and tray that record what the start flow and the bridge ask of them,
// for driving both without a display.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tray.hpp"
#include "web_view.hpp"
#include "window.hpp"

namespace sv::test {

class FakeWindow : public sv::core::Window {
public:
    explicit FakeWindow(sv::core::WindowSettings s) : settings(std::move(s)) {}

    sv::core::WindowSettings settings;
    std::function<bool()> closing;
    sv::core::BridgeHandler bridge;

    void open(const std::string& url) override { record("open " + url); }
    void load_html(const std::string&, sv::core::Document) override { record("load_html"); }
    void show() override { record("show"); }
    void restore() override { record("restore"); }
    void minimize() override { record("minimize"); }
    void hide() override { record("hide"); }
    void destroy() override { record("destroy"); }
    void on_closing(std::function<bool()> h) override { closing = std::move(h); }
    void set_bridge(sv::core::BridgeHandler h) override { bridge = std::move(h); }
    // The loop "runs" until the after-start routine ends; the routine runs on a
    // thread of its own as with the real window.
    void run(std::function<void()> after) override {
        record("run");
        std::thread t(std::move(after));
        t.join();
        record("loop ended");
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(mu_);
        return events_;
    }
    // Waits until `event` was recorded (or `ms` pass); true when it was.
    bool wait_for(const std::string& event, int ms = 60000) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (auto& e : events_)
                if (e == event) return true;
            return false;
        });
    }

private:
    void record(std::string e) {
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

class FakeTray : public sv::platform::Tray {
public:
    std::string id, tooltip, icon;
    unsigned fallback = 0;
    std::vector<sv::platform::TrayItem> items;
    bool stopped = false;
    bool host = true;  // whether the desktop shows the icon
    void stop() override { stopped = true; }
    bool shown() override { return host; }
};

// Collects what a bridge call answered.
class FakeReply : public sv::platform::BridgeReply {
public:
    void resolve(const std::string& r) override { done(true, r); }
    void reject(const std::string& m) override { done(false, m); }
    // Waits for the answer; false when none came in time.
    bool wait(int ms = 60000) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return answered; });
    }
    bool answered = false, ok = false;
    std::string value;
    int answers = 0;

private:
    void done(bool o, const std::string& v) {
        std::lock_guard<std::mutex> l(mu_);
        ++answers;
        answered = true;
        ok = o;
        value = v;
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
};

}  // namespace sv::test
