// The local store: clinics with their transfer keys, and accounts, in SQLite.
#pragma once

#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace sv::local {

struct Account {
    std::string scope;
    std::string user_id;
    std::string display_name;
    bool is_admin = false;
};

// The process's store. The data folder is fixed when the store is first opened
// (SV_DATA_DIR when set and not empty, else server_data in the installation folder),
// so the set-up's environment is read at first use. Every operation is
// serialised; failures throw Failure with a Korean message.
class Store {
public:
    static Store& instance();

    // A repeat keeps the key and takes the new name.
    void register_clinic(const std::string& code, const std::string& name, const std::string& extra);
    // Throws Failure when the clinic is unknown.
    std::string clinic_api_key(const std::string& code);
    // Throws Failure when the id exists in `scope`.
    void user_create(const std::string& scope, const std::string& user_id, const std::string& password,
                     const std::string& display_name, bool is_admin);
    // Whether `user_id` has an account in `scope`. Throws Failure when the store
    // cannot be used.
    bool user_exists(const std::string& scope, const std::string& user_id);
    // The account when the password matches, nothing otherwise. An unknown id
    // costs the same work as a wrong password.
    std::optional<Account> check_login(const std::string& scope, const std::string& user_id,
                                       const std::string& password);

    // Opens the store now (a server checks its store before it listens).
    void open();

    // Makes `folder` the installation folder (see set_installation_folder); refused
    // once the store is open in a data folder that the change would move.
    void use_installation_folder(const std::string& folder);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

private:
    Store() = default;
    ~Store();
    sqlite3* db();  // opens on first use; the caller holds mu_

    std::mutex mu_;
    sqlite3* db_ = nullptr;
    std::string folder_;  // the data folder of db_
};

// The data folder the store would use now (for messages and tests).
std::string data_folder();

}  // namespace sv::local
