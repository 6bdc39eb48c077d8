#include "app.hpp"

#include "errors.hpp"
#include "state.hpp"

namespace sv_app {

int gui() {
    const std::string m = mode();
    const std::string url = server_url();
    (void)url;
    throw DesktopError("데스크톱 화면이 아직 준비되지 않았습니다 (mode=" + m + ")");
}

}  // namespace sv_app
