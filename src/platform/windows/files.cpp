// PLACEHOLDER: replaced by the Windows backend's files (helper).
#include "platform.hpp"
#include <stdexcept>
namespace sv_platform {
[[maybe_unused]] [[noreturn]] static void not_yet(const char* what) { throw std::runtime_error(std::string(what) + ": not built for Windows yet"); }

std::string executable_path() { not_yet("executable_path"); }
void write_file_atomic(const std::string&, const std::string&, FileKind) { not_yet("write_file_atomic"); }
bool create_folder(const std::string&, FileKind) { not_yet("create_folder"); }
std::optional<std::string> read_file_bounded(const std::string&, std::size_t, std::error_code&) { not_yet("read_file_bounded"); }
bool quota_exceeded(const std::error_code&) { return false; }
bool set_env(const std::string&, const std::string&) { return false; }
bool unset_env(const std::string&) { return false; }
std::string local_time_text(long long, const char*) { not_yet("local_time_text"); }
}
