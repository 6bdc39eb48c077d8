// Administrator rights on Linux: none are asked for. Who may change the
// installation is the installation's group, file by file, and the set-ups run
// as the user who starts them; there is no prompt to run them with other rights.
#include "admin.hpp"

namespace sv::platform {

namespace {

ElevatedOutcome unavailable() {
    ElevatedOutcome o;
    o.end = ElevatedEnd::failed;
    o.error = std::make_error_code(std::errc::operation_not_supported);
    return o;
}

}  // namespace

bool may_change_installation() { return true; }

ElevatedOutcome exchange_elevated(const std::vector<std::string>&, const std::string&, double) { return unavailable(); }

std::unique_ptr<ElevatedRequest> open_elevated_request(const std::string& channel) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_supported), channel);
}

ElevatedOutcome run_elevated_in_console(const std::vector<std::string>&) { return unavailable(); }

ElevatedOutcome start_in_console_elevated(const std::vector<std::string>&, const std::string&) { return unavailable(); }

}  // namespace sv::platform
