#include "errors.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace sv_app {

std::string reason(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        switch (ec.value()) {
        case EACCES:
        case EPERM: return "권한이 없습니다";
        case ENOENT: return "파일이나 폴더가 없습니다";
        case ENOTDIR: return "경로 중간에 폴더가 아닌 파일이 있습니다";
        case EISDIR: return "같은 이름의 폴더가 있습니다";
        case ENOSPC: return "디스크 공간이 부족합니다";
        case EDQUOT: return "디스크 사용 한도를 넘었습니다";
        case EROFS: return "읽기 전용 디스크입니다";
        case EIO: return "디스크를 읽거나 쓰는 중 오류가 났습니다";
        case ENAMETOOLONG: return "경로가 너무 깁니다";
        case EBUSY:
        case ETXTBSY: return "다른 프로그램이 사용 중입니다";
        default: break;
        }
    }
    return ec.message();
}

std::string error_kind(const std::exception& e) {
    if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

}  // namespace sv_app
