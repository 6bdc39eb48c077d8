// Brand and address settings, shared with the local server component and the
// sibling programs. Read once from the environment when the program starts.
#pragma once

#include <functional>
#include <string>

namespace sv::config {

// The central service address used when SV_CENTRAL_URL does not say otherwise.
inline constexpr const char* DEFAULT_CENTRAL_URL = "https://central.selvarin.kr";

struct Settings {
    std::string BRAND;
    std::string LOCAL_URL;
    std::string CENTRAL_URL;
    std::string AGENT_DL_URL;
    std::string DOWNLOAD_URL;
    std::string AGENT_EXE = "selvarin_agent.exe";
    std::string BOARD_EXE = "selvarin_board.exe";
    std::string FIX_BAT = "selvarin_fix.bat";
};

// Derives the settings from an environment look-up (nullptr = unset). Pure, for tests.
Settings derive(const std::function<const char*(const char*)>& env);

// The process's settings, fixed at the first call (made at start-up).
const Settings& settings();

}  // namespace sv::config
