// The notification-area icon and its menu.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sv::platform {

struct TrayItem {
    std::string label;
    std::function<void()> action;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual void stop() = 0;
    // Whether something on the desktop shows the icon now (a desktop may have no
    // notification area at all). On the window's thread.
    virtual bool shown() = 0;
};

// A notification-area icon: id, tooltip, the program's icon file (shown as the
// backend can without decoding it on the window's thread: an image of it
// installed beside it, or its name in the icon theme; otherwise a plain image of
// `fallback_rgb`), menu; the first item is the default. nullptr when no tray is
// available here. Called off the window's thread, it does its file work there.
std::unique_ptr<Tray> create_tray(const std::string& id, const std::string& tooltip,
                                  const std::string& icon_path, unsigned fallback_rgb,
                                  std::vector<TrayItem> items);

}  // namespace sv::platform
