// selvarin-prepare-data <data folder> <account>: run as root by the service's
// unit before each start. Hands the store (server_data) and the key's folder
// (secrets), which set-ups by the group's members leave owned by them, to the
// service account, with rights set explicitly: the store for the account and
// the group, the key for the account alone.
//
// Members of the group may rename and replace what is in the data folder, so
// nothing here follows a link but root's own: each folder is opened once,
// through a link only when root made it, and checked to be a real folder of
// the service account (or root's) before anything in it is touched;
// everything below is reached from the descriptor of the folder it is in, and
// a link found anywhere below is left as it is. A folder that is not what it should be is refused with a message, and
// the status says so, so that the service does not start on it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* FOLDERS[] = {"server_data", "secrets"};
constexpr const char* KEY = "server_private.pem";
constexpr int MAX_DEPTH = 32;

struct Account {
    uid_t uid;
    gid_t gid;
};

bool refused = false;

void say(const std::string& line) { std::fprintf(stderr, "셀바린: %s\n", line.c_str()); }

void refuse(const std::string& line) {
    say(line);
    refused = true;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Rights of what is in each folder: the store's files the group's too (every
// member's set-up writes to it), the key's folder's files the account's alone.
mode_t file_mode(bool secrets) { return secrets ? 0600 : 0660; }
constexpr mode_t FOLDER_MODE = 02770;

void hand_over(int dir, const std::string& path, const Account& to, bool secrets, dev_t dev, int depth);

// One entry of folder `dir`, looked at without following it.
void hand_over_entry(int dir, const std::string& path, const char* name, const Account& to, bool secrets, dev_t dev,
                     int depth) {
    const std::string at = path + "/" + name;
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
        if (depth >= MAX_DEPTH) return refuse(at + ": 폴더가 너무 깊어 넘기지 않았습니다");
        Fd sub(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0) return;  // replaced by something else meanwhile: left alone
        return hand_over(sub.fd, at, to, secrets, dev, depth + 1);
    }
    if (!S_ISREG(st.st_mode)) return;  // a link, a pipe: never followed, left as it is
    // Opened, not changed by name: what the name leads to once open is what is changed.
    Fd f(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A second name of a file elsewhere (a hard link) is not the store's to give away.
    if (st.st_nlink > 1) return say(at + ": 다른 이름(하드 링크)도 있는 파일이라 그대로 두었습니다");
    if (fchown(f.fd, to.uid, to.gid) != 0 || fchmod(f.fd, file_mode(secrets)) != 0)
        refuse(at + ": 넘기지 못했습니다: " + std::strerror(errno));
}

// Folder `dir` (open) and what it holds.
void hand_over(int dir, const std::string& path, const Account& to, bool secrets, dev_t dev, int depth) {
    struct stat st {};
    if (fstat(dir, &st) != 0 || st.st_dev != dev) return;  // another disk mounted here: not ours
    if (fchown(dir, to.uid, to.gid) != 0 || fchmod(dir, FOLDER_MODE) != 0)
        return refuse(path + ": 넘기지 못했습니다: " + std::strerror(errno));
    const int listing = dup(dir);
    if (listing < 0) return refuse(path + ": 열지 못했습니다: " + std::strerror(errno));
    DIR* d = fdopendir(listing);
    if (!d) {
        close(listing);
        return refuse(path + ": 열지 못했습니다: " + std::strerror(errno));
    }
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        hand_over_entry(dir, path, e->d_name, to, secrets, dev, depth);
    }
    closedir(d);
}

// One of FOLDERS in the data folder `data` (open): made when missing, refused
// when it is not a real folder of the account or the system.
void prepare(int data, const std::string& data_path, const char* name, const Account& to) {
    const std::string path = data_path + "/" + name;
    struct stat st {};
    if (fstatat(data, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return refuse(path + ": 확인하지 못했습니다: " + std::strerror(errno));
        if (mkdirat(data, name, 0700) != 0 && errno != EEXIST)
            return refuse(path + ": 만들지 못했습니다: " + std::strerror(errno));
    }
    // A link root made (the administrator's, to keep the store on another
    // disk) is followed; one anybody else made is not.
    const bool roots_link =
        fstatat(data, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) && st.st_uid == 0;
    Fd dir(openat(data, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (roots_link ? 0 : O_NOFOLLOW)));
    if (dir.fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return refuse(path + ": 폴더가 아니라 다른 사용자가 만든 링크이거나 파일이어서 서비스에 넘기지 않았습니다 — "
                                 "누가 바꿔 놓았는지 확인하고 원래 폴더로 되돌리세요");
        return refuse(path + ": 열지 못했습니다: " + std::strerror(errno));
    }
    if (fstat(dir.fd, &st) != 0) return refuse(path + ": 확인하지 못했습니다: " + std::strerror(errno));
    if (st.st_uid != to.uid && st.st_uid != 0)
        return refuse(path + ": 서비스 계정이 아닌 사용자(" + std::to_string(st.st_uid) +
                      ")의 폴더여서 서비스에 넘기지 않았습니다 — 누가 바꿔 놓았는지 확인하고 원래 폴더로 되돌리세요");
    const bool secrets = std::strcmp(name, "secrets") == 0;
    hand_over(dir.fd, path, to, secrets, st.st_dev, 0);
    if (secrets) {
        // Its owner and rights given, whatever the walk found it with.
        Fd key(openat(dir.fd, KEY, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat ks {};
        if (key.fd >= 0 && fstat(key.fd, &ks) == 0 && S_ISREG(ks.st_mode) && ks.st_nlink == 1 &&
            (fchown(key.fd, to.uid, to.gid) != 0 || fchmod(key.fd, 0600) != 0))
            refuse(path + "/" + KEY + ": 넘기지 못했습니다: " + std::strerror(errno));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: selvarin-prepare-data <data folder> <service account>\n");
        return 2;
    }
    const std::string data_path = argv[1];
    struct passwd pw {}, *found = nullptr;
    char buf[4096];
    if (getpwnam_r(argv[2], &pw, buf, sizeof buf, &found) != 0 || !found) {
        say(std::string("서비스 계정 ") + argv[2] + " 이(가) 없습니다");
        return 1;
    }
    const Account to{pw.pw_uid, pw.pw_gid};
    // The data folder itself is root's, so that no member can replace it.
    Fd data(open(data_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (data.fd < 0 || fstat(data.fd, &st) != 0) {
        say(data_path + ": 열지 못했습니다: " + std::strerror(errno));
        return 1;
    }
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH)) {
        say(data_path + ": root 만 바꿀 수 있는 폴더가 아니어서 아무것도 넘기지 않았습니다");
        return 1;
    }
    for (const char* name : FOLDERS) prepare(data.fd, data_path, name, to);
    return refused ? 1 : 0;
}
