#include "util.hpp"

#include <cstring>
#include <filesystem>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sv_local {

void put_text(char* buf, std::size_t size, const std::string& text) noexcept {
    if (!buf || size == 0) return;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Never end in the middle of a multi-byte character.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

void ensure_sodium() {
    if (sodium_init() < 0) throw Failure("암호 라이브러리(libsodium)를 준비하지 못했습니다");
}

std::string random_token(std::size_t n) {
    ensure_sodium();
    std::string bytes(n, '\0');
    randombytes_buf(bytes.data(), n);
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_encoded_len(n, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n,
                      variant);
    sodium_memzero(bytes.data(), bytes.size());
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string lan_ip() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "127.0.0.1";
    std::string ip = "127.0.0.1";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1);
    inet_pton(AF_INET, "10.255.255.255", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        char text[INET_ADDRSTRLEN] = {};
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
            inet_ntop(AF_INET, &me.sin_addr, text, sizeof text) && me.sin_addr.s_addr != htonl(INADDR_ANY)) {
            ip = text;
        }
    }
    close(fd);
    return ip;
}

std::string component_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&component_folder), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname) {
        throw Failure("로컬 서버 구성요소의 설치 폴더를 알아내지 못했습니다");
    }
    std::error_code ec;
    auto file = std::filesystem::absolute(info.dli_fname, ec);
    if (ec) throw Failure("로컬 서버 구성요소의 설치 폴더를 알아내지 못했습니다: " + std::string(info.dli_fname));
    return file.parent_path().string();
}

}  // namespace sv_local
