#include "component.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "errors.hpp"
#include "library.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "texts.hpp"

namespace sv::core {

namespace {

const std::string FILE_NAME = sv::platform::library_file_name(names::COMPONENT);

// A zero-filled buffer whose last byte is NUL again after the call, so a
// component that forgets to terminate cannot make us read past it.
struct TextBuffer {
    std::array<char, names::COMPONENT_TEXT_BYTES> bytes{};
    char* data() { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
    std::string text() {
        bytes.back() = '\0';
        return bytes.data();
    }
};

// Text with a NUL inside would be cut short at the boundary without notice.
void check_text(const std::string& value, const char* what) {
    if (value.find('\0') != std::string::npos) {
        throw ComponentError(texts::nul_in_text(what));
    }
}

std::string loader_reason(const std::string& why) { return why.empty() ? texts::UNKNOWN_LOADER_REASON : why; }

std::string failure(std::string text, const char* op) {
    if (text.empty()) text = texts::component_failed(op);
    return text;
}

class LoadedComponent final : public Component {
public:
    LoadedComponent(Library lib, const std::string& base) : lib_(std::move(lib)) {
        // The version comes first: another contract's symbols may mean other things.
        const auto abi = lib_.symbol<int (*)()>("sv_local_abi_version");
        const int version = abi();
        if (version != names::COMPONENT_ABI_VERSION) {
            throw ComponentError(texts::component_version(lib_.path(), version, names::COMPONENT_ABI_VERSION));
        }
        // Older components find their folder by themselves (the library's own);
        // a newer one is told the installation folder, which SV_BASE may move.
        if (!base.empty()) {
            using SetBase = int (*)(const char*, char*, std::size_t);
            if (const auto set_base = lib_.optional_symbol<SetBase>("sv_local_set_base")) {
                check_text(base, texts::FIELD_BASE);
                TextBuffer err;
                if (set_base(base.c_str(), err.data(), err.size()) != 0)
                    throw ComponentError(failure(err.text(), texts::OP_SET_BASE));
            }
        }
        main_ = lib_.symbol<decltype(main_)>("sv_local_main");
        register_ = lib_.symbol<decltype(register_)>("sv_storage_register_clinic");
        key_ = lib_.symbol<decltype(key_)>("sv_storage_clinic_api_key");
        user_ = lib_.symbol<decltype(user_)>("sv_storage_user_create");
        scope_ = lib_.symbol<decltype(scope_)>("sv_server_master_scope");
        exists_ = lib_.optional_symbol<decltype(exists_)>("sv_storage_user_exists");
    }

    int local_main() override { return main_(); }

    void register_clinic(const std::string& code, const std::string& name, const std::string& extra) override {
        check_text(code, texts::FIELD_CODE);
        check_text(name, texts::FIELD_NAME);
        check_text(extra, texts::FIELD_EXTRA);
        TextBuffer err;
        if (register_(code.c_str(), name.c_str(), extra.c_str(), err.data(), err.size()) != 0) {
            throw ComponentError(failure(err.text(), texts::OP_REGISTER));
        }
    }

    std::string clinic_api_key(const std::string& code) override {
        check_text(code, texts::FIELD_CODE);
        TextBuffer key, err;
        if (key_(code.c_str(), key.data(), key.size(), err.data(), err.size()) != 0) {
            throw ComponentError(failure(err.text(), texts::OP_CLINIC_KEY));
        }
        return key.text();
    }

    bool user_create(const std::string& scope, const std::string& user_id, const std::string& password,
                     const std::string& display_name, bool is_admin, std::string& error) override {
        try {
            check_text(scope, texts::FIELD_SCOPE);
            check_text(user_id, texts::FIELD_USER_ID);
            check_text(password, texts::FIELD_PASSWORD);
            check_text(display_name, texts::FIELD_DISPLAY_NAME);
        } catch (const ComponentError& e) {
            error = e.what();
            return false;
        }
        TextBuffer err;
        if (user_(scope.c_str(), user_id.c_str(), password.c_str(), display_name.c_str(), is_admin ? 1 : 0,
                  err.data(), err.size()) != 0) {
            error = failure(err.text(), texts::OP_CREATE_USER);
            return false;
        }
        return true;
    }

    std::optional<bool> user_exists(const std::string& scope, const std::string& user_id) override {
        if (!exists_) return std::nullopt;
        // Cut short at a NUL, the id would be another one.
        if (scope.find('\0') != std::string::npos || user_id.find('\0') != std::string::npos) return std::nullopt;
        switch (exists_(scope.c_str(), user_id.c_str())) {
            case 1:
                return true;
            case 0:
                return false;
            default:
                return std::nullopt;
        }
    }

    std::string master_scope() override {
        const char* scope = scope_();
        if (!scope) throw ComponentError(texts::no_master_scope(lib_.path()));
        return scope;
    }

private:
    Library lib_;
    int (*main_)() = nullptr;
    int (*register_)(const char*, const char*, const char*, char*, std::size_t) = nullptr;
    int (*key_)(const char*, char*, std::size_t, char*, std::size_t) = nullptr;
    int (*user_)(const char*, const char*, const char*, const char*, int, char*, std::size_t) = nullptr;
    const char* (*scope_)() = nullptr;
    int (*exists_)(const char*, const char*) = nullptr;  // optional
};

}  // namespace

// ---------------------------------------------------------------- Library

Library::Library(const std::string& path) : path_(path) {
    std::string why;
    handle_ = sv::platform::library_open(path, why);
    if (!handle_) throw ComponentError(texts::component_not_loaded(path, loader_reason(why)));
}

Library::~Library() { sv::platform::library_close(handle_); }

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        sv::platform::library_close(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

void* Library::raw_symbol(const char* name, bool required) const {
    if (!handle_) throw ComponentError(texts::no_library_loaded(name));
    std::string why;
    void* p = sv::platform::library_symbol(handle_, name, why);
    if (!p && required) {
        throw ComponentError(texts::component_symbol_missing(name, path_, loader_reason(why)));
    }
    return p;
}

// ---------------------------------------------------------------- loading

std::unique_ptr<Component> load_component(const std::string& path, const std::string& base) {
    return std::make_unique<LoadedComponent>(Library(path), base);
}

namespace detail {

std::unique_ptr<Component> load_first(const std::string& base, const std::string& here) {
    const std::string first = join(base, FILE_NAME);
    const std::string second = join(here, FILE_NAME);
    if (file_exists(first) || first == second) return load_component(first, base);
    if (file_exists(second)) return load_component(second, base);
    try {
        return load_component(first, base);
    } catch (const ComponentError& e) {
        // Say where else it was looked for.
        throw ComponentError(texts::also_not_in(e.what(), second));
    }
}

}  // namespace detail

Component& component() {
    static std::mutex mu;
    // Never unloaded: its threads may outlive every caller, up to the process's end.
    static Component* loaded = nullptr;
    std::lock_guard lock(mu);
    // A failed load leaves nothing behind, so the next call tries again.
    if (!loaded) loaded = detail::load_first(paths().base, paths().resources).release();
    return *loaded;
}

}  // namespace sv::core
