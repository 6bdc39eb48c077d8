// The temporary files a whole-file write (write_file_atomic) makes beside the
// file it replaces: their names, and clearing away those a writer left. The
// rule is written once here; each backend lists and removes with its own calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sv::platform::detail {

// Every temporary file's name begins with this.
inline constexpr std::string_view TEMP_PREFIX = ".sv-tmp-";
// A temporary untouched for longer than this belongs to no running writer.
inline constexpr long long STALE_TEMP_SECS = 60;

// One entry of a folder, as a backend sees it.
struct FolderEntry {
    std::string name;         // UTF-8, without the folder
    bool plain_file = false;  // a regular file, not a link, a folder or anything else
    long long age_secs = 0;   // since its last write; negative when that lies ahead
};

// A writer killed between creating its temporary file and the rename leaves the
// temporary behind: removes those of the folder `dir` that are stale. Best effort.
void sweep_stale_temporaries(const std::string& dir);

// The backend's part. The entries of `dir` whose names begin with `prefix`
// (others may come too; nothing when the folder cannot be read), and removing
// the file `name` of `dir` (quietly: it may be gone already).
std::vector<FolderEntry> folder_entries(const std::string& dir, std::string_view prefix);
void remove_entry(const std::string& dir, const std::string& name);

}  // namespace sv::platform::detail
