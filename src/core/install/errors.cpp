#include "errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "texts.hpp"

namespace sv::core {

std::string reason(const std::error_code& ec) { return texts::file_reason(ec); }

std::string error_kind(const std::exception& e) {
    if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

}  // namespace sv::core
