#pragma once

// The login's credentials: the check of a typed password against the stored "pss" of
// log.json, and the making of a file with a hashed one (for the station_passwd tool).
//
// A stored password is either a crypt(3) string ("$y$..." yescrypt, "$6$..." SHA-512-crypt,
// "$5$", "$2b$", whatever libcrypt checks) or, on stations that still ship one, the password
// itself. Nothing here logs; nothing of a password or hash goes into an error text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Bound of the credentials file: the one of every JSON file the front end reads.
inline constexpr std::size_t kMaxCredentialsFileSize = 1024 * 1024;

// What log.json holds: the user name and the stored password (a crypt(3) hash or the
// password itself).
struct StoredCredentials {
    std::string user;
    std::string password;
};

// Reads the credentials file at path. It must be a regular file (not a symbolic link, a
// FIFO, a device or a folder; opened without blocking, so that nothing can hold the login),
// of 1 to kMaxCredentialsFileSize bytes, holding a JSON object whose "usr" and "pss" are
// non-empty texts. Otherwise nothing, with the reason in *error (when given); the reason
// names the path and the fault, never anything of the content.
std::optional<StoredCredentials> load_credentials(const std::string& path,
                                                  std::string* error = nullptr);

// True when a and b hold the same bytes. Its time depends on the two lengths only, never on
// the content: every byte up to the longer length is compared, a length difference counts
// as a difference and ends nothing early.
bool constant_time_equal(std::string_view a, std::string_view b);

// True when stored has the shape of a crypt(3) hash: "$", an id of lower-case letters and
// digits, "$". Such a value is only ever checked as a hash, never as a plain password.
bool is_password_hash(std::string_view stored);

// True when typed is the password that stored holds: for a hash, crypt_rn(typed, stored)
// gives stored back; otherwise typed equals stored. Both comparisons run in constant time.
// When libcrypt cannot check the hash (unknown method, malformed, password too long),
// returns false and puts the reason into *error (when given).
bool password_matches(std::string_view typed, std::string_view stored,
                      std::string* error = nullptr);

enum class HashMethod { kYescrypt, kSha512 };

// The crypt(3) hash of password with a fresh random salt (crypt_gensalt_rn's own entropy)
// at the method's default cost. Nothing on failure, with the reason in *error.
std::optional<std::string> hash_password(std::string_view password, HashMethod method,
                                         std::string* error = nullptr);

// Writes the credentials file at path: {"usr": user, "pss": hash of password}, indent 4,
// replacing any file there atomically with mode 0600. Returns false with the reason in
// *error when the hash or the write fails (an old file is then untouched).
bool write_credentials_file(const std::string& path, const std::string& user,
                            std::string_view password, HashMethod method,
                            std::string* error = nullptr);
