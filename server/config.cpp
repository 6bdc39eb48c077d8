#include "config.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "net.hpp"
#include "util.hpp"

namespace sv::local {

namespace {

int port_of(const nlohmann::json& v, const std::string& file) {
    long long port = -1;
    if (v.is_number_integer()) {
        port = v.get<long long>();
    } else if (v.is_string()) {
        // The set-up writes a number; text of digits is accepted as well.
        const std::string s = v.get<std::string>();
        if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos) {
            port = std::stoll(s);
        }
    }
    if (port < 1 || port > 65535) {
        throw Failure("설정 파일의 포트 값을 쓸 수 없습니다 (1~65535의 정수여야 합니다): " + file);
    }
    return static_cast<int>(port);
}

// Far above any configuration the set-up writes: a file beyond it is not one.
constexpr std::size_t MAX_CONFIG_BYTES = 1u << 20;

std::string not_set_up(const std::string& file) {
    return "서버 설정 파일을 열 수 없습니다: " + file +
           " — 이 PC는 아직 서버 PC로 설정되지 않았습니다. 먼저 셀바린 설정을 마쳐 주세요.";
}

// The configuration's bytes. Only a regular file is read, and only up to
// MAX_CONFIG_BYTES whatever size it states: a pipe would hold the server's
// start (and its stop) for as long as nobody writes to it, a device or a
// sparse file would fill the memory.
std::string read_config_file(const std::string& file) {
    auto not_regular = [&] { return Failure("서버 설정 파일이 일반 파일이 아니어서 읽지 않았습니다: " + file); };
    auto too_large = [&] { return Failure("서버 설정 파일이 너무 커서(1 MiB 넘음) 읽지 않았습니다: " + file); };
    std::string text;
#ifdef _WIN32
    // No pipe or device takes a file's name here; the size is bounded all the same.
    std::error_code ec;
    const auto st = std::filesystem::status(net::path_of(file), ec);
    if (!std::filesystem::exists(st)) throw Failure(not_set_up(file));
    if (!std::filesystem::is_regular_file(st)) throw not_regular();
    std::ifstream in(net::path_of(file), std::ios::binary);
    if (!in) throw Failure(not_set_up(file));
    char buf[16 * 1024];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        if (text.size() + static_cast<std::size_t>(in.gcount()) > MAX_CONFIG_BYTES) throw too_large();
        text.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw Failure("서버 설정 파일을 읽지 못했습니다: " + file);
    return text;
#else
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw Failure(not_set_up(file));
    if (!S_ISREG(st.st_mode)) throw not_regular();
    // Opened without waiting, in case the name was given to a pipe meanwhile.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Failure(not_set_up(file) + " (" + std::strerror(errno) + ")");
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_it{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw not_regular();
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure("서버 설정 파일을 읽지 못했습니다: " + file + " (" + std::strerror(errno) + ")");
        }
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > MAX_CONFIG_BYTES) throw too_large();
        text.append(buf, static_cast<std::size_t>(n));
    }
#endif
}

}  // namespace

ServerConfig read_config(const std::string& folder) {
    const std::string file = folder + "/sv_config.json";
    std::string text = read_config_file(file);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
        throw Failure("서버 설정 파일을 읽을 수 없습니다 (JSON 객체가 아닙니다): " + file);
    }

    ServerConfig cfg;
    if (auto it = doc.find("clinic_code"); it != doc.end() && it->is_string()) cfg.clinic_code = *it;
    if (auto it = doc.find("clinic_name"); it != doc.end() && it->is_string()) cfg.clinic_name = *it;
    if (auto it = doc.find("port"); it != doc.end() && !it->is_null()) cfg.port = port_of(*it, file);
    if (auto it = doc.find("lan"); it != doc.end() && !it->is_null()) {
        if (!it->is_boolean()) throw Failure("설정 파일의 lan 값은 true 또는 false여야 합니다: " + file);
        cfg.lan = it->get<bool>();
    }
    return cfg;
}

}  // namespace sv::local
