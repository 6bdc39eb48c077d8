// A PC without the web engine's runtime: the core words the failure and names
// where the runtime is had, which the start-up report offers to open.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "errors.hpp"
#include "names.hpp"
#include "web_view.hpp"
#include "window.hpp"

namespace {

std::shared_ptr<sv::platform::WebView> fail_with(sv::platform::WindowFailure kind) {
    throw sv::platform::WindowError(kind);
}

TEST(RuntimeMissing, TheFailureComesWithTheDownloadPage) {
    struct Case {
        sv::platform::WindowFailure kind;
        const char* text;
        std::string remedy;
    } cases[] = {
        {sv::platform::WindowFailure::no_runtime, "Microsoft Edge WebView2 런타임이 이 PC에 설치되어 있지 않습니다",
         sv::core::names::RUNTIME_DOWNLOAD},
        {sv::platform::WindowFailure::runtime_too_old,
         "이 PC의 Microsoft Edge WebView2 런타임이 너무 오래되어 쓸 수 없습니다 — 새 버전을 설치하세요",
         sv::core::names::RUNTIME_DOWNLOAD},
        // Other failures have nothing to download.
        {sv::platform::WindowFailure::not_created, "창을 만들 수 없습니다 (화면 스레드가 응답하지 않습니다)", ""},
        {sv::platform::WindowFailure::no_data_folder,
         "웹 화면이 쓸 이 사용자의 데이터 폴더를 만들 수 없습니다 (로컬 앱 데이터 폴더에 쓸 수 없습니다)", ""},
    };
    for (const auto& c : cases) {
        try {
            sv::core::detail::create_window({}, [&](auto&, auto) { return fail_with(c.kind); },
                                          sv::platform::builtin_address());
            ADD_FAILURE() << "no error";
        } catch (const sv::core::DesktopError& e) {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.remedy, c.remedy) << c.text;
            EXPECT_EQ(e.kind(), "DesktopError");
        }
    }
}

}  // namespace
