#include "temporaries.hpp"

namespace sv::platform::detail {

void sweep_stale_temporaries(const std::string& dir) {
    for (const FolderEntry& e : folder_entries(dir, TEMP_PREFIX))
        if (e.plain_file && e.name.starts_with(TEMP_PREFIX) && e.age_secs > STALE_TEMP_SECS) remove_entry(dir, e.name);
}

}  // namespace sv::platform::detail
