#include "policy.hpp"

#include <string_view>

namespace sv_app {
namespace {

struct Grant {
    Document document;
    std::string_view method;
};

constexpr Grant GRANTS[] = {
    {Document::setup_page, "setup_server"},
    {Document::setup_page, "setup_client"},
    {Document::setup_page, "finish"},  // after a successful set-up, to move to the dashboard
    {Document::wait_page, "retry"},
    {Document::wait_page, "start_service_admin"},
    {Document::server_page, "agent_setup"},
    {Document::server_page, "finish"},
    {Document::server_page, "retry"},
};

}  // namespace

bool may_call(Document document, const std::string& method) {
    for (const auto& g : GRANTS)
        if (g.document == document && g.method == method) return true;
    return false;
}

}  // namespace sv_app
