// The kinds of document the window tells apart, for least privilege: what each
// may call is the bridge's one table (bridge.cpp), the same for every engine.
#pragma once

namespace sv::core {

// The kinds of document the window can show.
enum class Document {
    setup_page,   // the built-in set-up page
    wait_page,    // the built-in waiting page
    server_page,  // a page of the local server's own origin (the dashboard)
    other,        // anything else, a frame included
};

}  // namespace sv::core
