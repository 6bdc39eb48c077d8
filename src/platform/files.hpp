// Files and folders: UTF-8 paths, whole-file writes, the rights of secrets.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace sv::platform {

// Every path the core holds is UTF-8 text. These make a std::filesystem::path of
// it and back, so that "에이전트설정.json" is the same name where the narrow code
// page is not UTF-8 (a path built from a plain std::string is read in that code page).
inline std::filesystem::path fs_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Real path of the running executable (links resolved).
std::string executable_path();

// The folder of this user's own files of the program, made when it is missing
// (this one level): %LOCALAPPDATA%\Selvarin on Windows, $XDG_DATA_HOME/selvarin
// (~/.local/share/selvarin) on Linux, where the web view keeps its data too.
// "" when there is none to be had.
std::string user_files_folder();

// The folder of this user's state of the program (its log), made when it is
// missing, with the folders above it: %LOCALAPPDATA%\Selvarin on Windows,
// $XDG_STATE_HOME/selvarin (~/.local/state/selvarin) on Linux. "" when there
// is none to be had.
std::string user_state_folder();

// Who may read a file the program writes, or the files of a folder it makes. An
// ordinary file gets the system's usual rights for a new file (on Windows what
// the installation folder passes on: its administrators change it, its users
// read it). A secret is for the installation's operators alone: on Linux its
// owner, on Windows SYSTEM and Administrators. A shared secret is also for the
// service and the other operators: on Linux its owner and the group of the
// folder it is in (the installation's group, whose members run the set-ups and
// the service), whatever the umask, and its owner only when that group cannot
// be given to it; on Windows SYSTEM and Administrators. Shared settings are a
// shared secret that every user's desktop app reads as well: on Linux those
// users are the group's members; on Windows Users may read them. Nobody else
// may read a secret of any kind.
enum class FileKind { ordinary, secret, shared_secret, shared_settings };

// Writes `content` to `path` (UTF-8) through a temporary file in the same folder
// and a rename, so readers only ever see the old or the new content. A replaced
// file keeps its rights, except that a secret of any kind loses whatever its
// kind does not give, and has what it gives. A path
// that is a symbolic link is written through: its final target is replaced, in
// the target's folder, and the link stays; a link to something other than a
// file (a folder, a device) is refused with FileError::link_to_non_file, and a
// link that another account made (not this user, not the system) is never
// followed (FileError::untrusted_link; on Windows only administrators may put
// a link in the installation folder, whose rights see to it). Throws
// std::system_error on failure.
void write_file_atomic(const std::string& path, const std::string& content, FileKind kind = FileKind::ordinary);

// The file a write_file_atomic through `path` replaces: `path` itself, or the
// target its links lead to, with the same refusals. Throws std::system_error.
std::string write_target(const std::string& path);

// Makes the folder `path` (this one level) for files of `kind`: an ordinary
// folder gets the system's usual rights; a secret's, a shared secret's and
// shared settings' folder gives what they give (as for a file), passed on to
// what is made in it, whatever the umask.
// True when it was made now. A folder already there is kept, and, when this
// user owns it and `kind` is a secret's, given those rights. Throws
// std::system_error, with std::errc::file_exists when something other than a
// folder has the name. For a secret of either kind the folder must be a real
// one of this user, the system or the service account, reached only through
// links this user or the system made (FileError::foreign_owner, untrusted_link):
// what a set-up puts in it must not be in another account's hands. (On Windows
// nobody but the administrators can make anything in the installation folder,
// so its rights answer for that.)
bool create_folder(const std::string& path, FileKind kind);

// What makes an existing file one that no set-up of this system can have
// written as a secret: an owner that is not one of the installation's
// operators, or rights that let someone else in, or rights that cannot be read.
enum class SecretRightsProblem { foreign_owner, others_let_in, unreadable };

// Why the file `path` is not a secret of the installation's operators, or
// nullopt when it is one: on Windows, whether its owner is SYSTEM,
// Administrators or this user, and whether its DACL lets in anyone else; on
// Linux always nullopt, since check_secret_file has looked at the owner and
// the mode already.
std::optional<SecretRightsProblem> secret_rights_problem(const std::string& path);

// What a file the program makes once and never replaces (the server key) is
// found to be. Usable only as the set-up makes it: a regular file, not a link,
// that is not empty, owned as create_secret_file leaves it (this user, the
// system or the service account) and closed to every other account.
enum class SecretFileState { missing, usable, link, folder, not_a_file, empty, foreign_owner, open_rights };
struct SecretFileCheck {
    SecretFileState state = SecretFileState::missing;
    std::string owner;     // the owning account's name, where the system tells one
    std::error_code error; // when it could not be looked at at all (state then missing)
};
// Looks at `path` without opening it (a pipe there never holds anyone up).
SecretFileCheck check_secret_file(const std::string& path);

// Creates the file `name` in `folder` (a folder create_folder made or took for
// a secret, checked again) with `content`, for its owner alone with the owner
// and rights given explicitly, never replacing anything of that name
// (std::errc::file_exists). Throws std::system_error.
void create_secret_file(const std::string& folder, const std::string& name, const std::string& content);

// Why a file could not be read or written, besides the system's own reasons.
enum class FileError {
    not_regular = 1,   // a folder, a pipe, a device: nothing the program keeps settings in
    link_to_non_file,  // a symbolic link to one of those, which a write will not replace
    untrusted_link,    // a symbolic link another account made, which nothing of ours follows
    foreign_owner,     // a folder another account owns where ours belong
};
inline const std::error_category& file_error_category() {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "sv_file"; }
        std::string message(int v) const override {
            switch (static_cast<FileError>(v)) {
                case FileError::not_regular: return "not a regular file";
                case FileError::link_to_non_file: return "symbolic link to something that is not a regular file";
                case FileError::untrusted_link: return "symbolic link made by another account";
                case FileError::foreign_owner: return "owned by another account";
            }
            return "file error " + std::to_string(v);
        }
    };
    static const Category category;
    return category;
}
inline std::error_code make_error_code(FileError e) { return {static_cast<int>(e), file_error_category()}; }

// The content of the regular file `path` (UTF-8), links followed, or nullopt
// with the reason in `ec`: FileError::not_regular for anything but a file
// (never opened so that it could block: a pipe without a writer returns at
// once), std::errc::file_too_large once more than `max_bytes` have been read,
// whatever the file claims its size to be, or the system's reason.
std::optional<std::string> read_file_bounded(const std::string& path, std::size_t max_bytes, std::error_code& ec);

// True when `ec` says the user's disk quota is used up: std::errc has no name for it.
bool quota_exceeded(const std::error_code& ec);

}  // namespace sv::platform

template <>
struct std::is_error_code_enum<sv::platform::FileError> : std::true_type {};
