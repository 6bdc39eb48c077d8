// A web view that records what the core asks of it and lets a test play the
// engine: commits, same-document moves, messages, crashes, hangs and close
// requests, and the user answering the view's questions.
// Everything runs on the test's thread, which stands for the window's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web_view.hpp"

namespace sv::test {

class FakeWebView : public sv::platform::WebView {
public:
    sv::platform::WebViewSettings settings;
    std::shared_ptr<sv::platform::WebViewClient> client;
    std::vector<std::string> loads;  // "url <address>" or "html <text>"
    std::vector<std::pair<int, std::function<void()>>> timers;
    std::vector<std::string> window_ops;
    struct Question {
        std::string title, text;
        std::function<void(bool)> answer;
    };
    std::vector<Question> questions;  // asked and not yet answered by the test
    std::vector<std::string> failures;  // what show_failure was given

    void load_url(const std::string& url) override { loads.push_back("url " + url); }
    void load_html(const std::string& html) override { loads.push_back("html " + html); }
    void run_on_window_thread(std::function<void()> fn) override { fn(); }
    void run_later(int delay_ms, std::function<void()> fn) override { timers.emplace_back(delay_ms, std::move(fn)); }
    void show() override { window_ops.push_back("show"); }
    void restore() override { window_ops.push_back("restore"); }
    void minimize() override { window_ops.push_back("minimize"); }
    void hide() override { window_ops.push_back("hide"); }
    void destroy() override { window_ops.push_back("destroy"); }
    void ask(const std::string& title, const std::string& text, std::function<void(bool)> answer) override {
        questions.push_back({title, text, std::move(answer)});
    }
    void show_failure(const std::string& text) override { failures.push_back(text); }
    void run(std::function<void()> after) override {
        if (after) after();
    }

    // The user answers the oldest open question.
    void answer(bool yes) {
        auto q = std::move(questions.front());
        questions.erase(questions.begin());
        q.answer(yes);
    }

    // Fires the timers set so far, in order.
    void fire_timers() {
        auto due = std::move(timers);
        timers.clear();
        for (auto& t : due) t.second();
    }
};

// Collects a page's answer, given on any thread.
class RecordedReply : public sv::platform::BridgeReply {
public:
    void resolve(const std::string& r) override { answers.push_back("ok " + r); }
    void reject(const std::string& m) override { answers.push_back("error " + m); }
    std::vector<std::string> answers;
};

}  // namespace sv::test
