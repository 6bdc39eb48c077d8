// The desktop shortcut on a freedesktop desktop (GNOME, KDE and the others): a
// Desktop Entry of type Link in the user's desktop folder as the desktop itself
// names it (xdg-user-dirs), which is "~/바탕화면" on a Korean desktop.
#include "files.hpp"
#include "shortcut.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv::platform {

namespace {

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The value of a shell assignment's right-hand side: a double-quoted text with
// its backslash escapes, or a bare word; what follows it is ignored.
std::string shell_value(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    if (!text.empty() && text[0] == '"') {
        for (i = 1; i < text.size() && text[i] != '"'; ++i) {
            const char next = i + 1 < text.size() ? text[i + 1] : '\0';
            // Inside double quotes a backslash escapes only these; before anything else it stays.
            if (text[i] == '\\' && (next == '"' || next == '\\' || next == '$' || next == '`')) ++i;
            out += text[i];
        }
        return out;
    }
    for (; i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '#'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// XDG_DESKTOP_DIR of user-dirs.dirs made absolute; nullopt when the file or the
// line is missing or the value has neither of the file's two forms, "$HOME/..."
// and an absolute path. As when the shell reads the file, the last line counts.
std::optional<std::string> desktop_from_user_dirs(const std::string& file, const std::string& home) {
    // Bounded and never waiting on a pipe: the file is the user's to make anything of.
    std::error_code ec;
    const auto text = read_file_bounded(file, 1u << 20, ec);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::optional<std::string> value;
    const std::string key = "XDG_DESKTOP_DIR=";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        value = shell_value(line.substr(start + key.size()));
    }
    if (!value) return std::nullopt;
    if (value->rfind("$HOME", 0) == 0 && (value->size() == 5 || (*value)[5] == '/'))
        return without_trailing_slashes(home + value->substr(5));
    if (!value->empty() && (*value)[0] == '/') return without_trailing_slashes(*value);
    return std::nullopt;
}

std::string desktop_folder() {
    const std::string home = home_folder();
    // A relative XDG_CONFIG_HOME is to be ignored, as an unset one.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string config_dir = config && config[0] == '/' ? std::string(config) : home + "/.config";
    if (auto dir = desktop_from_user_dirs(config_dir + "/user-dirs.dirs", home)) return *dir;
    return home + "/Desktop";
}

// A value as a Desktop Entry holds it: a backslash and the white space that
// would end the line or be trimmed from it are written as the format's escapes,
// so no value can start a line of its own (a key or a group) or change.
std::string entry_value(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case ' ': out += i == 0 || i + 1 == raw.size() ? "\\s" : " "; break;
        default:
            // The format has no way to hold the other control characters.
            if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
        }
    }
    return out;
}

// The program's icon installed beside it, else its name in the icon theme.
std::string icon_value() {
    const std::string exe = executable_path();
    const auto slash = exe.rfind('/');
    if (slash != std::string::npos) {
        const std::string png = exe.substr(0, slash) + "/selvarin.png";
        if (::access(png.c_str(), R_OK) == 0) return png;
    }
    return "selvarin";
}

}  // namespace

std::string write_desktop_shortcut(const std::string& name, const std::string& url) {
    const std::string dir = desktop_folder();
    const std::string path = dir + "/" + name + ".desktop";
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        throw ShortcutError(ShortcutStep::file, path, std::make_error_code(std::errc::invalid_argument));
    // Only this one level: a desktop folder whose parent is missing is not one
    // the user has.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw ShortcutError(ShortcutStep::folder, dir, std::error_code(errno, std::generic_category()));

    // Desktop Entry files end their lines in LF alone, unlike this program's own
    // files: that is the format, and readers take a CR as part of the value.
    const std::string content = "[Desktop Entry]\n"
                                "Version=1.0\n"
                                "Type=Link\n"
                                "Name=" + entry_value(name) + "\n"
                                "URL=" + entry_value(url) + "\n"
                                "Icon=" + entry_value(icon_value()) + "\n";
    try {
        write_file_atomic(path, content);
    } catch (const std::system_error& e) {
        throw ShortcutError(ShortcutStep::file, path, e.code());
    }
    // GNOME and KDE open a Desktop Entry in the desktop folder only when it is
    // executable; execute rights follow the read rights it was given.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 ||
        ::chmod(path.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) != 0)
        throw ShortcutError(ShortcutStep::file, path, std::error_code(errno, std::generic_category()));
    return path;
}

}  // namespace sv::platform
