// Loading the local server component (sv_local.so) by its C contract.
#pragma once

#include <memory>
#include <string>

namespace sv_app {

// The component's operations, resolved from the loaded library. Every failure
// throws ComponentError with the component's own message.
class Component {
public:
    virtual ~Component() = default;
    virtual int local_main() = 0;
    virtual void register_clinic(const std::string& code, const std::string& name,
                                 const std::string& extra) = 0;
    virtual std::string clinic_api_key(const std::string& code) = 0;
    // Returns false and fills `error` when the account cannot be created.
    virtual bool user_create(const std::string& scope, const std::string& user_id,
                             const std::string& password, const std::string& display_name,
                             bool is_admin, std::string& error) = 0;
    // Throws ComponentError when the component cannot give it.
    virtual std::string master_scope() = 0;
};

// Loads the component on first call (installation folder first, then the resource
// folder) and keeps it for the process. Throws ComponentError naming the missing
// file or symbol with the loader's own text.
Component& component();

// Loads the library at exactly `path` (for tests). Throws ComponentError.
std::unique_ptr<Component> load_component(const std::string& path);

}  // namespace sv_app
