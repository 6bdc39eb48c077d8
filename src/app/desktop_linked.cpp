// The desktop role linked into the executable, where the desktop's libraries
// are the system's own and cost the other roles nothing (Windows).
#include "desktop_module.hpp"

namespace sv::app::desktop_module {

int run_desktop_role() { return sv_desktop_main(); }

}  // namespace sv::app::desktop_module
