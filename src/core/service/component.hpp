// Loading the local server component (sv_local.so) by its C contract.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace sv::core {

// Move-only owner of one loaded shared library. Look-ups name the symbol and
// the file in their error, with the loader's own text.
class Library {
public:
    Library() = default;
    // Loads `path` (resolved now, kept private to this library). Throws ComponentError.
    explicit Library(const std::string& path);
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    explicit operator bool() const noexcept { return handle_ != nullptr; }
    const std::string& path() const noexcept { return path_; }

    // The function or object `name` as a T (a pointer type). Throws ComponentError.
    template <class T>
    T symbol(const char* name) const {
        return reinterpret_cast<T>(raw_symbol(name, true));
    }
    // The same for a symbol the library may lack: nullptr then.
    template <class T>
    T optional_symbol(const char* name) const {
        return reinterpret_cast<T>(raw_symbol(name, false));
    }

private:
    void* raw_symbol(const char* name, bool required) const;
    void* handle_ = nullptr;
    std::string path_;
};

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
    // Whether the account exists: nullopt when the component cannot tell, or
    // has no way to be asked (the function is optional in the contract).
    virtual std::optional<bool> user_exists(const std::string& scope, const std::string& user_id) = 0;
    // Throws ComponentError when the component cannot give it.
    virtual std::string master_scope() = 0;
};

// Loads the component on first call (installation folder first, then the resource
// folder) and keeps it for the process. Throws ComponentError naming the missing
// file or symbol with the loader's own text.
Component& component();

// Loads the library at exactly `path`. A component that can be told its
// installation folder is told `base` (unless empty) before anything else.
// Throws ComponentError.
std::unique_ptr<Component> load_component(const std::string& path, const std::string& base = "");

namespace detail {
// component()'s search: base/sv_local.so when it exists, else here/sv_local.so;
// when neither exists the error names both.
std::unique_ptr<Component> load_first(const std::string& base, const std::string& here);
}  // namespace detail

}  // namespace sv::core
