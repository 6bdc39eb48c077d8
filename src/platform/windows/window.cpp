// PLACEHOLDER
#include "platform.hpp"
#include <cstdlib>
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

std::string builtin_address() { return "https://app.local/"; }
std::shared_ptr<WebView> create_web_view(const WebViewSettings&, std::shared_ptr<WebViewClient>) { throw WindowError(WindowFailure::not_created); }
bool open_in_browser(const std::string&) { return false; }
std::string url_origin(const std::string&) { return ""; }
void quit_now(int status) { std::_Exit(status); }
}
