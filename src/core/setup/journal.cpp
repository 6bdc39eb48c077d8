// All or nothing across the installation files a set-up replaces, also when the
// process is killed or the power goes in the middle: the old files are kept
// beside the new ones and a journal names them until the set-up has ended
// either way, so that the next start or set-up puts them back. No start then
// runs with the new sv_config.json and the old agent settings, or the other way.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "files.hpp"
#include "lock.hpp"
#include "names.hpp"
#include "paths.hpp"
#include "setup.hpp"
#include "texts.hpp"

namespace sv::core::setup::detail {
namespace {

namespace fs = std::filesystem;

constexpr const char* JOURNAL_HEAD = "sv-setup-journal 1";

// The file a write through `path` replaces: through a symbolic link, its
// target, where the old file is kept too (the link's own folder may be one
// only root may write).
fs::path real_file(const std::string& path) {
    try {
        // The same file the write replaces, by the same rules (a link another
        // account made is not followed here either).
        return sv::platform::fs_path(sv::platform::write_target(path));
    } catch (const std::system_error& e) {
        throw sv::core::WriteError(sv::core::texts::cannot_keep(path, e.code()));
    }
}

fs::path kept_name(const fs::path& real) {
    return real.parent_path() / (sv::core::names::KEPT_PREFIX + sv::platform::utf8_of(real.filename()));
}

fs::path journal_beside(const fs::path& real) { return real.parent_path() / sv::core::names::SETUP_JOURNAL; }

// How each file was kept. A symbolic link is written through, so what is kept
// is its target; the link itself (link_itself) is kept too where its folder
// allows, in case something replaced it.
enum class How { absent, linked, copied, link_itself };

const char* word(How h) {
    switch (h) {
        case How::absent: return "absent";
        case How::linked: return "linked";
        case How::copied: return "copied";
        case How::link_itself: return "link";
    }
    return "";
}

std::optional<How> how_named(const std::string& w) {
    if (w == "absent") return How::absent;
    if (w == "linked") return How::linked;
    if (w == "copied") return How::copied;
    if (w == "link") return How::link_itself;
    return std::nullopt;
}

// The file an entry puts back: the link itself, or what a write replaces.
fs::path entry_file(const std::string& path, How how) {
    return how == How::link_itself ? sv::platform::fs_path(path) : real_file(path);
}

struct Entry {
    std::string name;  // the installation file's name, as the set-up was given it
    How how;
};

std::string journal_text(const std::vector<Entry>& entries) {
    std::string out = std::string(JOURNAL_HEAD) + "\n";
    for (const auto& e : entries) out += std::string(word(e.how)) + " " + e.name + "\n";
    return out;
}

// The entries of a journal; nullopt when it is not one (then it is left alone).
std::optional<std::vector<Entry>> parse_journal(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != JOURNAL_HEAD) return std::nullopt;
    std::vector<Entry> out;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto space = line.find(' ');
        if (space == std::string::npos) return std::nullopt;
        const auto how = how_named(line.substr(0, space));
        if (!how) return std::nullopt;
        out.push_back({line.substr(space + 1), *how});
    }
    return out;
}

// Puts one file back as it was kept. Throws std::system_error.
void put_back_one(const fs::path& real, How how) {
    std::error_code ec;
    const fs::path kept = kept_name(real);
    switch (how) {
        case How::absent:
            fs::remove(real, ec);
            break;
        case How::linked:
        case How::link_itself:
            // Already put back when the second name is gone.
            if (fs::symlink_status(kept, ec).type() == fs::file_type::not_found) return;
            fs::rename(kept, real, ec);
            if (!ec) {
                std::error_code left;  // still there when the file was never replaced: one file, two names
                fs::remove(kept, left);
            }
            break;
        case How::copied: {
            if (fs::symlink_status(kept, ec).type() == fs::file_type::not_found) return;
            std::error_code read;
            auto bytes = sv::platform::read_file_bounded(sv::platform::utf8_of(kept),
                                                        sv::core::names::MAX_AGENT_SETTINGS_BYTES, read);
            if (!bytes) throw std::system_error(read, sv::platform::utf8_of(kept));
            // Into the file now there, whose rights are the ones it should have.
            sv::platform::write_file_atomic(sv::platform::utf8_of(real), *bytes);
            fs::remove(kept, ec);
            break;
        }
    }
    if (ec) throw std::system_error(ec, sv::platform::utf8_of(real));
}

// Files as they were before a set-up replaced them. Preferably kept by a second
// name (a hard link) beside each: every write replaces a file by a rename, so
// the old file itself stays untouched, and putting it back is a rename too: it
// needs no disk space (a full disk is one reason to put back) and keeps bytes,
// rights and owner exactly. Where no link can be made, a copy is kept; a file
// that can be neither linked nor read is not replaced at all.
class Rollback {
public:
    Rollback() = default;
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;
    ~Rollback() { commit(); }  // what is still kept was not written over

    // Before `path` is first written.
    void keep(const std::string& path) {
        const fs::path given = sv::platform::fs_path(path);
        const std::string name = sv::platform::utf8_of(given.filename());
        std::error_code ec;
        if (fs::symlink_status(given, ec).type() == fs::file_type::symlink) {
            const fs::path aside = kept_name(given);
            std::error_code gone;
            fs::remove(aside, gone);
            // Of a link, the link itself; not where its folder is root's alone.
            if (fs::create_hard_link(given, aside, ec); !ec) kept_.push_back({{name, How::link_itself}, given});
        }
        const fs::path real = real_file(path);
        const fs::file_status st = fs::symlink_status(real, ec);
        if (st.type() == fs::file_type::not_found) {
            kept_.push_back({{name, How::absent}, real});
            return;
        }
        if (ec) throw sv::core::WriteError(sv::core::texts::cannot_keep(path, ec));
        // A folder of that name is never replaced: the write fails and leaves it.
        if (st.type() == fs::file_type::directory) return;
        const fs::path aside = kept_name(real);
        std::error_code gone;
        fs::remove(aside, gone);  // left by a set-up no journal names any more; we hold the lock
        fs::create_hard_link(real, aside, ec);
        if (!ec) {
            kept_.push_back({{name, How::linked}, real});
            return;
        }
        std::error_code read;
        auto bytes =
            sv::platform::read_file_bounded(sv::platform::utf8_of(real), sv::core::names::MAX_AGENT_SETTINGS_BYTES, read);
        if (!bytes || st.type() != fs::file_type::regular) throw sv::core::WriteError(sv::core::texts::cannot_keep(path, ec));
        try {
            // Another program's secrets may be in it: for the installation's group alone.
            sv::platform::write_file_atomic(sv::platform::utf8_of(aside), *bytes, sv::platform::FileKind::shared_secret);
        } catch (const std::system_error& e) {
            throw sv::core::WriteError(sv::core::texts::cannot_keep(path, e.code()));
        }
        kept_.push_back({{name, How::copied}, real});
    }

    // Once every file is kept and before the first is written: names them for
    // the next start, should this process not live to put them back.
    void write_journal(const std::string& first) {
        if (kept_.empty()) return;
        std::vector<Entry> entries;
        for (const auto& k : kept_) entries.push_back(k.entry);
        journal_ = journal_beside(real_file(first));
        try {
            // Any member's next start or set-up must be able to read it.
            sv::platform::write_file_atomic(sv::platform::utf8_of(*journal_), journal_text(entries),
                                           sv::platform::FileKind::shared_secret);
        } catch (const std::system_error& e) {
            const std::string path = sv::platform::utf8_of(*journal_);
            journal_.reset();
            throw sv::core::WriteError(sv::core::texts::file_not_written(path, e.code()));
        }
    }

    // Everything succeeded: the journal goes first (the set-up stands from
    // then on), then the kept names.
    void commit() noexcept {
        drop_journal();
        for (const auto& k : kept_) {
            std::error_code ec;
            if (k.entry.how != How::absent) fs::remove(kept_name(k.real), ec);
        }
        kept_.clear();
    }

    // Puts every file back, the last kept first; the first that could not be,
    // with why, or nullopt. The journal stays when one could not be put back,
    // so that the next start tries again.
    std::optional<std::pair<std::string, std::error_code>> put_back() noexcept {
        std::optional<std::pair<std::string, std::error_code>> first;
        for (auto k = kept_.rbegin(); k != kept_.rend(); ++k) {
            std::error_code ec;
            try {
                put_back_one(k->real, k->entry.how);
            } catch (const std::system_error& e) {
                ec = e.code();
            } catch (const std::exception&) {
                ec = std::make_error_code(std::errc::io_error);
            }
            if (ec && !first) first.emplace(sv::platform::utf8_of(k->real), ec);
        }
        if (!first) drop_journal();
        journal_.reset();
        kept_.clear();
        return first;
    }

private:
    struct Kept {
        Entry entry;
        fs::path real;
    };

    void drop_journal() noexcept {
        if (!journal_) return;
        std::error_code ec;
        fs::remove(*journal_, ec);
        journal_.reset();
    }

    std::vector<Kept> kept_;
    std::optional<fs::path> journal_;
};

}  // namespace

void replace_all_or_none(const std::vector<std::string>& files, const std::function<void()>& writes) {
    Rollback undo;
    for (const auto& f : files) undo.keep(f);
    if (!files.empty()) undo.write_journal(files.front());
    try {
        writes();
    } catch (const std::exception& e) {
        if (auto failed = undo.put_back())
            throw sv::core::WriteError(e.what() + sv::core::texts::not_put_back(failed->first, failed->second));
        throw;
    } catch (...) {
        undo.put_back();
        throw;
    }
    undo.commit();
}

namespace {

// Where a journal of a set-up in `base` would be: beside the files it names,
// where each installation file really is (the same folder, unless a link leads
// one elsewhere).
std::vector<fs::path> journals_of(const std::string& base) {
    std::vector<fs::path> journals;
    for (const auto& f : {sv::core::join(base, sv::core::names::SERVER_CONFIG), sv::core::join(base, sv::core::names::AGENT_SETTINGS)}) {
        fs::path j;
        try {
            j = journal_beside(real_file(f));
        } catch (const sv::core::Error&) {
            continue;
        }
        if (std::find(journals.begin(), journals.end(), j) == journals.end()) journals.push_back(j);
    }
    return journals;
}

}  // namespace

Unfinished put_back_unfinished(const std::string& base) {
    const std::string files[] = {sv::core::join(base, sv::core::names::SERVER_CONFIG),
                                 sv::core::join(base, sv::core::names::AGENT_SETTINGS)};
    const std::vector<fs::path> journals = journals_of(base);
    Unfinished result{};
    // Kept names where no journal is: a set-up killed before it wrote its journal
    // (the files are as they were) or after it removed it (the set-up stands).
    // Either way they are no longer needed, and the next set-up must not take
    // one for the file it keeps.
    for (const auto& f : files) {
        try {
            const fs::path real = real_file(f);
            std::error_code ec;
            if (fs::symlink_status(journal_beside(real), ec).type() != fs::file_type::not_found) continue;
            fs::remove(kept_name(real), ec);
            fs::remove(kept_name(sv::platform::fs_path(f)), ec);
        } catch (const sv::core::Error&) {
        }
    }
    for (const auto& j : journals) {
        std::error_code ec;
        auto text = sv::platform::read_file_bounded(sv::platform::utf8_of(j), sv::core::names::MAX_JOURNAL_BYTES, ec);
        if (!text) {
            if (ec == std::errc::no_such_file_or_directory) continue;
            result.left = true;
            result.path = sv::platform::utf8_of(j);
            result.why = ec;
            continue;
        }
        const auto entries = parse_journal(*text);
        if (!entries) continue;  // not ours to act on
        bool all = true;
        // The last kept first, as a failed set-up puts them back.
        for (auto e = entries->rbegin(); e != entries->rend(); ++e) {
            // Only the installation files: a journal is no list of files to change.
            const auto file = std::find_if(std::begin(files), std::end(files), [&](const std::string& f) {
                return sv::platform::utf8_of(sv::platform::fs_path(f).filename()) == e->name;
            });
            if (file == std::end(files)) continue;
            try {
                put_back_one(entry_file(*file, e->how), e->how);
            } catch (const std::system_error& err) {
                all = false;
                if (!result.left) {
                    result.left = true;
                    result.path = *file;
                    result.why = err.code();
                }
            } catch (const sv::core::Error&) {
                all = false;
                if (!result.left) {
                    result.left = true;
                    result.path = *file;
                    result.why = std::make_error_code(std::errc::io_error);
                }
            }
        }
        if (!all) continue;
        fs::remove(j, ec);
        if (ec) {
            if (!result.left) {
                result.left = true;
                result.path = sv::platform::utf8_of(j);
                result.why = ec;
            }
            continue;
        }
        result.undone = true;
    }
    return result;
}

Unfinished put_back_unfinished_if_free(const std::string& base) {
    sv::platform::InstallationLock lock;
    try {
        lock = sv::platform::lock_installation(base, 0);
    } catch (const std::system_error& e) {
        // This user may not set up here, so cannot put back either; but a start
        // must not go on with the files of a set-up that did not end.
        Unfinished result{};
        for (const auto& j : journals_of(base)) {
            std::error_code ec;
            if (fs::symlink_status(j, ec).type() == fs::file_type::not_found) continue;
            result.left = true;
            result.path = sv::platform::utf8_of(j);
            result.why = e.code();
            break;
        }
        return result;
    }
    if (!lock) return {};  // a set-up under way ends one way or the other by itself
    return put_back_unfinished(base);
}

}  // namespace sv::core::setup::detail
