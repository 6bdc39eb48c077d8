// The script bridge: what pages shown in the main window may ask of the native side.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services.hpp"
#include "window.hpp"
#include "names.hpp"

namespace sv::core {

using json = nlohmann::ordered_json;

class Api {
public:
    // Set once by the start flow right after the window exists, then only read.
    Window* window = nullptr;

    // How long finish waits for the server (seconds).
    int finish_wait_secs = names::FINISH_WAIT_SECS;

    // Probes, waits and nudges; the start flow hands over its own.
    Services services;

    json setup_server(const json& f);
    json setup_client(const json& f);
    json finish();
    json retry();
    json start_service_admin();
    json agent_setup();

    // Runs one method by name; throws for an unknown one.
    json call(const std::string& method, const json& arg);

    // The names pages can call, in the order of the bridge's table.
    static std::vector<std::string> method_names();

    // Whether `document` may call `method`, as the bridge's table says.
    static bool may_call(Document document, const std::string& method);

    // Which kind of document made `call`: the built-in page the window says it
    // is, a page of the local server's own origin, or another.
    Document document_of(const BridgeCall& call);

    // Whether `url` is a page of the local server's own origin (of the address a
    // set-up has just stored, else of server_url()).
    bool is_server_page(const std::string& url);

    // Entry point for calls from the window: checks that the caller may call the
    // method and that no call of it is running, then runs it on a thread of its
    // own and answers the page from there.
    void handle(BridgeCall call, std::shared_ptr<BridgeReply> reply);

    std::string url() const;
    void set_url(const std::string& u);

private:
    // A change of the installation, run with the rights it takes.
    json change(const std::string& method, const json& f);

    mutable std::mutex mu_;
    std::string url_;
    std::set<std::string> running_;  // methods with a call in progress
    // An elevation prompt is open; shared with the prompt's end, which may come
    // after this object is gone.
    std::shared_ptr<std::atomic<bool>> prompt_open_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace sv::core
