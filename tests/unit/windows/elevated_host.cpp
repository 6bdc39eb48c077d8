// The two ends of a set-up run with administrator rights, in one program of
// the tests: "change <method>", with the page's argument as JSON in the
// variable SV_ELEVATED_ARG, asks for it as the desktop
// app does (through the elevation prompt, which under Wine runs the program
// with the rights the asking process has) and prints the result; the process
// that starts is this program with "--setup --elevated-request <channel>", as
// selvarin.exe is, and serves it. What it prints: the result's JSON, or
// "error: " and the message of what the asking end threw.
#include <exception>
#include <string>

#include <windows.h>

#include "console.hpp"
#include "elevation.hpp"
#include "errors.hpp"
#include "paths.hpp"
#include "sv_config.hpp"

int main(int argc, char** argv) {
    sv::config::settings();
    sv::core::paths();
    const auto args = sv::platform::arguments(argc, argv);
    if (args.size() > 3 && args[1] == "--setup" && args[2] == sv::core::ELEVATED_REQUEST)
        return sv::core::serve_elevated_request(args[3]);
    if (args.size() != 3 || args[1] != "change") {
        sv::platform::write_stderr("usage: elevated_host change <method>\n");
        return 2;
    }
    try {
        // Read wide: the argument holds Korean, which the narrow environment would not.
        wchar_t arg[8192];
        const DWORD n = ::GetEnvironmentVariableW(L"SV_ELEVATED_ARG", arg, 8192);
        std::string utf8(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, arg, static_cast<int>(n), nullptr,
                                                                          0, nullptr, nullptr)),
                         '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, arg, static_cast<int>(n), utf8.data(), static_cast<int>(utf8.size()), nullptr,
                              nullptr);
        const auto result = sv::core::change_installation_elevated(args[2], sv::core::json::parse(n ? utf8 : "{}"));
        sv::platform::write_stdout(result.dump(-1, ' ', false, sv::core::json::error_handler_t::replace));
        return 0;
    } catch (const std::exception& e) {
        sv::platform::write_stdout(std::string("error: ") + e.what());
        return 3;
    }
}
