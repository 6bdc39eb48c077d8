#include "../os_facts.hpp"

#include <cstdio>
#include <filesystem>

#include "acl_check.hpp"
#include "tempdir.hpp"

namespace sv::test {

std::string secret_rights_problem(const std::string& path) {
    // Where the files keep no DACL of their own (Wine without extended
    // attributes), rights cannot be read back: said, and not held against it.
    if (!descriptors_kept(utf8_of(fs_path(path).parent_path()))) {
        std::fprintf(stderr, "note: files here keep no DACL; the rights of %s are not checked\n", path.c_str());
        return "";
    }
    return secret_dacl_problem(path);
}

// Win32's codes for the meanings it has one for.
std::optional<int> system_code(std::errc e) {
    switch (e) {
        case std::errc::permission_denied: return ERROR_ACCESS_DENIED;
        case std::errc::no_such_file_or_directory: return ERROR_FILE_NOT_FOUND;
        case std::errc::not_a_directory: return ERROR_DIRECTORY;
        case std::errc::no_space_on_device: return ERROR_DISK_FULL;
        case std::errc::filename_too_long: return ERROR_FILENAME_EXCED_RANGE;
        case std::errc::device_or_resource_busy: return ERROR_SHARING_VIOLATION;
        case std::errc::file_exists: return ERROR_FILE_EXISTS;
        default: return std::nullopt;
    }
}

}  // namespace sv::test
