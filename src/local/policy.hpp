// Least privilege for pages: which document may call which bridge method, and
// what the window shows itself. One table, the same for every engine.
#pragma once

#include <string>

namespace sv_app {

// The kinds of document the window can show.
enum class Document {
    setup_page,   // the built-in set-up page
    wait_page,    // the built-in waiting page
    server_page,  // a page of the local server's own origin (the dashboard)
    other,        // anything else, a frame included
};

// Whether `document` may call `method`. The set-up methods belong to the set-up
// page, the nudges to the waiting page; the dashboard needs only the agent's
// set-up, the switch to the dashboard and a retry.
bool may_call(Document document, const std::string& method);

}  // namespace sv_app
