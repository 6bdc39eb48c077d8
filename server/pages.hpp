// The component's HTML pages. Every piece of text from outside is escaped here.
#pragma once

#include <string>

namespace sv::local {

// The Content-Security-Policy sent with every answer: nothing but these pages'
// own style, no framing, forms only to this server.
std::string page_policy();

// The login page; `message` (may be empty) is shown above the form, `user_id`
// fills the id field again after a failed attempt.
std::string login_page(const std::string& brand, const std::string& message, const std::string& user_id);

// The dashboard. `share_address` is the address other PCs use, or empty when
// LAN sharing is off.
std::string dashboard_page(const std::string& brand, const std::string& clinic_name,
                           const std::string& clinic_code, const std::string& share_address,
                           const std::string& display_name, const std::string& user_id);

// A short page for a failure of the server itself.
std::string error_page(const std::string& brand, const std::string& message);

}  // namespace sv::local
