/* The C contract of the local server component (sv_local.so).
 * All text is UTF-8. Whenever a function returns non-zero, `err` holds a
 * NUL-terminated message cut to `err_size` bytes (nothing is written when `err`
 * is NULL or `err_size` is 0). No C++ exception ever leaves these functions. */
#ifndef SV_LOCAL_API_H
#define SV_LOCAL_API_H

#include <stddef.h>

#if defined(_WIN32)
#define SV_LOCAL_EXPORT __declspec(dllexport)
#else
#define SV_LOCAL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1 for this contract; a loader refuses any other value. */
SV_LOCAL_EXPORT int sv_local_abi_version(void);

/* Runs the local server until SIGTERM or SIGINT stops it; returns the exit
 * status (0 after such a stop). It blocks both signals in the calling thread and
 * takes them on a thread of its own, so the host should not have other threads
 * that leave them unblocked. */
SV_LOCAL_EXPORT int sv_local_main(void);

/* Optional: a loader calls it, when the library has it, right after loading and
 * before any other function but sv_local_abi_version. `utf8_folder` (an existing
 * folder) becomes the installation folder: sv_config.json is read there and the
 * store lives in its server_data (SV_DATA_DIR still takes precedence), instead of
 * the folder the library was loaded from. A relative path is taken from the
 * current folder at the call. Non-zero when the folder does not exist, or when the
 * store is already open in a data folder this would move. */
SV_LOCAL_EXPORT int sv_local_set_base(const char *utf8_folder, char *err, size_t err_size);

/* Registers the clinic and issues its transfer key; a repeat keeps the key and
 * takes the new name. */
SV_LOCAL_EXPORT int sv_storage_register_clinic(const char *code, const char *name, const char *extra,
                                               char *err, size_t err_size);

/* The clinic's transfer key into `key` (NUL-terminated); an error when the
 * clinic is unknown or the key does not fit in `key_size`. */
SV_LOCAL_EXPORT int sv_storage_clinic_api_key(const char *code, char *key, size_t key_size, char *err,
                                              size_t err_size);

/* Creates an account in `scope`; non-zero when it cannot (the id exists, say). */
SV_LOCAL_EXPORT int sv_storage_user_create(const char *scope, const char *user_id, const char *password,
                                           const char *display_name, int is_admin, char *err,
                                           size_t err_size);

/* Optional: whether an account `user_id` exists in `scope`: 1 when it does, 0
 * when it does not, -1 when it cannot tell (the store cannot be used, an
 * argument is NULL). Lets a caller tell a failed sv_storage_user_create for an id
 * that is taken from a failure that left no account. */
SV_LOCAL_EXPORT int sv_storage_user_exists(const char *scope, const char *user_id);

/* The scope of the owner account; NULL when it cannot be given. */
SV_LOCAL_EXPORT const char *sv_server_master_scope(void);

#ifdef __cplusplus
}
#endif

#endif
