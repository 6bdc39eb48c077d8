#include "store.hpp"

#include <cstdlib>
#include <filesystem>
#include <semaphore>

#include <sodium.h>
#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "net.hpp"
#include "util.hpp"

namespace sv::local {

namespace {

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS clinics (
  code       TEXT PRIMARY KEY,
  name       TEXT NOT NULL,
  extra      TEXT NOT NULL DEFAULT '',
  api_key    TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS users (
  scope         TEXT NOT NULL,
  user_id       TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  display_name  TEXT NOT NULL,
  is_admin      INTEGER NOT NULL,
  created_at    TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (scope, user_id)
);
)sql";

// A prepared statement that is finalised on every path.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail("준비");
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, const std::string& text) {
        if (sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            fail("값 연결");
        return *this;
    }
    Stmt& bind(int i, int value) {
        if (sqlite3_bind_int(st_, i, value) != SQLITE_OK) fail("값 연결");
        return *this;
    }
    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail("실행");
    }
    // Runs a statement that returns no rows; the SQLite result code.
    int run() {
        const int rc = sqlite3_step(st_);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : std::string();
    }
    int integer(int col) const { return sqlite3_column_int(st_, col); }
    [[noreturn]] void fail(const char* what) const {
        throw Failure(std::string("로컬 저장소 작업(") + what + ")에 실패했습니다: " + sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errmsg(db);
        sqlite3_free(msg);
        throw Failure("로컬 저장소를 준비하지 못했습니다: " + text);
    }
}

std::string hash_password(const std::string& password) {
    ensure_sodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw Failure("비밀번호를 암호화하지 못했습니다 (메모리가 모자랍니다)");
    }
    return out;
}

// Each check of a password takes a tenth of a second and 64 MiB; a few at a time
// keep a burst of logins from taking the PC's memory.
std::counting_semaphore<2> g_hashing(2);

bool verify_password(const std::string& hash, const std::string& password) {
    ensure_sodium();
    g_hashing.acquire();
    const bool ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    g_hashing.release();
    return ok;
}

// A hash of a password nobody knows, made as the accounts' are: an unknown id is
// checked against it, so that it takes as long as a known one.
const std::string& dummy_hash() {
    static const std::string hash = hash_password(random_token(16));
    return hash;
}

std::string data_folder_of(const std::string& installation) {
    const char* env = std::getenv("SV_DATA_DIR");
    if (env && *env) return env;
    return installation + "/server_data";
}

}  // namespace

std::string data_folder() { return data_folder_of(installation_folder()); }

Store& Store::instance() {
    // Closed when the library is unloaded or the process ends; the server has
    // stopped its threads before sv_local_main returns.
    static Store store;
    return store;
}

Store::~Store() {
    std::lock_guard lock(mu_);
    sqlite3_close_v2(db_);
}

sqlite3* Store::db() {
    if (db_) return db_;
    // Read the environment now, at first use, not when the library was loaded.
    const std::string folder = data_folder();
    std::error_code ec;
    std::filesystem::create_directories(net::path_of(folder), ec);
    if (ec) throw Failure("로컬 저장소 폴더를 만들 수 없습니다: " + folder + " (" + ec.message() + ")");
    const std::string path = folder + "/selvarin.db";
    // The store is the clinic's: the set-ups of every clinic user and the service
    // write it, so it is made for the folder's group (SQLite would make it 0644,
    // and its journals take the database's mode).
    // (On Windows the folder's rights, set by the installer, are the file's.)
#ifndef _WIN32
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660); fd >= 0) {
        (void)::fchmod(fd, 0660);
        ::close(fd);
    }
#endif

    // Only a file of its own (made just above when there was none): a pipe
    // there would hold every call (and the server's start) for good, and a link
    // a member of the group put there would lead a set-up run by root to make or
    // open a database anywhere. The folders on the way may be links (the
    // installation's own lead to the data folder), so SQLite's own refusal of
    // any link in the path does not serve.
    const auto st = std::filesystem::symlink_status(net::path_of(path), ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        throw Failure("로컬 저장소 파일이 일반 파일이 아니어서 열지 않았습니다: " + path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw Failure("로컬 저장소를 열 수 없습니다: " + path + " (" + text + ")");
    }
    // The set-up and the running server may use the file at the same moment.
    sqlite3_busy_timeout(db, 5000);
    try {
        exec(db, SCHEMA);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    db_ = db;
    folder_ = folder;
    return db_;
}

void Store::open() {
    {
        std::lock_guard lock(mu_);
        db();
    }
    dummy_hash();
}

void Store::use_installation_folder(const std::string& folder) {
    std::lock_guard lock(mu_);
    const std::string normal = normal_folder(folder);
    if (db_ && data_folder_of(normal) != folder_) {
        throw Failure("로컬 저장소를 이미 " + folder_ + " 폴더에서 쓰고 있어 설치 폴더를 바꿀 수 없습니다");
    }
    set_installation_folder(normal);
}

void Store::register_clinic(const std::string& code, const std::string& name, const std::string& extra) {
    if (code.empty()) throw Failure("병원코드가 비어 있습니다");
    const std::string key = random_token(32);
    std::lock_guard lock(mu_);
    Stmt st(db(),
            "INSERT INTO clinics (code, name, extra, api_key) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(code) DO UPDATE SET name = excluded.name, updated_at = CURRENT_TIMESTAMP");
    st.bind(1, code).bind(2, name).bind(3, extra).bind(4, key);
    if (st.run() != SQLITE_OK) st.fail("병원 등록");
}

std::string Store::clinic_api_key(const std::string& code) {
    std::lock_guard lock(mu_);
    Stmt st(db(), "SELECT api_key FROM clinics WHERE code = ?1");
    st.bind(1, code);
    if (!st.step()) throw Failure("등록되지 않은 병원코드입니다: " + code);
    return st.text(0);
}

void Store::user_create(const std::string& scope, const std::string& user_id, const std::string& password,
                        const std::string& display_name, bool is_admin) {
    if (user_id.empty()) throw Failure("아이디가 비어 있습니다");
    if (password.empty()) throw Failure("비밀번호가 비어 있습니다");
    const std::string duplicate = "이미 있는 아이디입니다: " + user_id;
    {
        std::lock_guard lock(mu_);
        Stmt st(db(), "SELECT 1 FROM users WHERE scope = ?1 AND user_id = ?2");
        st.bind(1, scope).bind(2, user_id);
        if (st.step()) throw Failure(duplicate);
    }
    // Hashing takes a tenth of a second; other callers need not wait for it.
    const std::string hash = hash_password(password);
    std::lock_guard lock(mu_);
    Stmt st(db(),
            "INSERT INTO users (scope, user_id, password_hash, display_name, is_admin) "
            "VALUES (?1, ?2, ?3, ?4, ?5)");
    st.bind(1, scope).bind(2, user_id).bind(3, hash).bind(4, display_name).bind(5, is_admin ? 1 : 0);
    const int rc = st.run();
    if (rc == SQLITE_CONSTRAINT) throw Failure(duplicate);
    if (rc != SQLITE_OK) st.fail("계정 만들기");
}

bool Store::user_exists(const std::string& scope, const std::string& user_id) {
    std::lock_guard lock(mu_);
    Stmt st(db(), "SELECT 1 FROM users WHERE scope = ?1 AND user_id = ?2");
    st.bind(1, scope).bind(2, user_id);
    return st.step();
}

std::optional<Account> Store::check_login(const std::string& scope, const std::string& user_id,
                                          const std::string& password) {
    Account account;
    std::string hash;
    {
        std::lock_guard lock(mu_);
        Stmt st(db(), "SELECT password_hash, display_name, is_admin FROM users WHERE scope = ?1 AND user_id = ?2");
        st.bind(1, scope).bind(2, user_id);
        if (st.step()) {
            hash = st.text(0);
            account = Account{scope, user_id, st.text(1), st.integer(2) != 0};
        }
    }
    if (hash.empty()) {
        verify_password(dummy_hash(), password);
        return std::nullopt;
    }
    if (!verify_password(hash, password)) return std::nullopt;
    return account;
}

}  // namespace sv::local
