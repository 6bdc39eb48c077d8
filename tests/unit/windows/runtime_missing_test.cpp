// A PC without the web engine's runtime: the core words the failure and names
// where the runtime is had, which the start-up report offers to open.
#include <gtest/gtest.h>

#include <memory>

#include "errors.hpp"
#include "names.hpp"
#include "window.hpp"

namespace {

std::shared_ptr<sv_platform::WebView> fail_with(sv_platform::WindowFailure kind) {
    throw sv_platform::WindowError(kind);
}

TEST(RuntimeMissing, TheFailureComesWithTheDownloadPage) {
    try {
        sv_app::detail::create_window(
            {}, [](auto&, auto) { return fail_with(sv_platform::WindowFailure::no_runtime); }, "https://app.local/");
        ADD_FAILURE() << "no error";
    } catch (const sv_app::DesktopError& e) {
        EXPECT_STREQ(e.what(), "Microsoft Edge WebView2 런타임이 이 PC에 설치되어 있지 않습니다");
        EXPECT_EQ(e.remedy, sv_app::names::RUNTIME_DOWNLOAD);
        EXPECT_EQ(e.kind(), "DesktopError");
    }
    // Other failures have nothing to download.
    try {
        sv_app::detail::create_window(
            {}, [](auto&, auto) { return fail_with(sv_platform::WindowFailure::not_created); }, "https://app.local/");
        ADD_FAILURE() << "no error";
    } catch (const sv_app::DesktopError& e) {
        EXPECT_EQ(e.remedy, "");
    }
}

}  // namespace
