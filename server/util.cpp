#include "util.hpp"

#include <cstring>
#include <filesystem>
#include <mutex>

#include <sodium.h>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old Winsock
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "net.hpp"

namespace sv::local {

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
    net::start();
#ifdef _WIN32
    const net::Socket fd = socket(AF_INET, SOCK_DGRAM, 0);
#else
    const net::Socket fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
    if (fd == net::NO_SOCKET) return "127.0.0.1";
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
    net::close_socket(fd);
    return ip;
}

std::string component_folder() {
#ifdef _WIN32
    HMODULE self = nullptr;
    std::wstring name(MAX_PATH, L'\0');
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&component_folder), &self)) {
        for (;;) {
            const DWORD n = GetModuleFileNameW(self, name.data(), static_cast<DWORD>(name.size()));
            if (n == 0) break;
            if (n < name.size()) {
                name.resize(n);
                return net::utf8_of(std::filesystem::path(name).parent_path());
            }
            name.resize(name.size() * 2);
        }
    }
    throw Failure("로컬 서버 구성요소의 설치 폴더를 알아내지 못했습니다");
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&component_folder), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname) {
        throw Failure("로컬 서버 구성요소의 설치 폴더를 알아내지 못했습니다");
    }
    std::error_code ec;
    auto file = std::filesystem::absolute(info.dli_fname, ec);
    if (ec) throw Failure("로컬 서버 구성요소의 설치 폴더를 알아내지 못했습니다: " + std::string(info.dli_fname));
    return file.parent_path().string();
#endif
}

namespace {

std::mutex g_folder_mu;
std::string g_folder;  // empty: the component's own folder

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
std::size_t utf8_length(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > text.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

std::string installation_folder() {
    {
        std::lock_guard lock(g_folder_mu);
        if (!g_folder.empty()) return g_folder;
    }
    return component_folder();
}

std::string normal_folder(const std::string& folder) {
    if (folder.empty()) throw Failure("설치 폴더가 주어지지 않았습니다");
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(net::path_of(folder), ec);
    if (ec || !std::filesystem::is_directory(path, ec)) throw Failure("설치 폴더로 쓸 폴더가 없습니다: " + folder);
    std::filesystem::path normal = path.lexically_normal();
    // No separator at the end, but a root keeps its own ("/", "C:\\").
    while (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return net::utf8_of(normal);
}

void set_installation_folder(const std::string& folder) {
    const std::string text = normal_folder(folder);
    std::lock_guard lock(g_folder_mu);
    g_folder = text;
}

std::string log_text(const std::string& text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char b) {
        out += "\\x";
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = c >= 0x80 ? utf8_length(text, i) : 0;
                   n > 0 && !(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
            out.append(text, i, n);
            i += n;
        } else {
            // C0, DEL, a C1 control (its two bytes one by one) or a byte that is no UTF-8.
            escape(c);
            ++i;
        }
    }
    return out;
}

}  // namespace sv::local
