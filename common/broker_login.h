#pragma once

// The broker login of one station program: a user name and a password, read from a file
// that only that program's user can read, at a fixed path per program. The file holds one
// line "<user name>:<password>" (the form mosquitto_passwd -U hashes), optionally ended by
// a newline. A program without the file connects without a user name and the broker
// decides. Nothing here logs, and no error text holds any part of the password.

#include <string>
#include <string_view>

// The folder of the credential files: <dir>/<program>.cred.
inline constexpr std::string_view kBrokerLoginDir = "/opt/tevra/mqtt";

// Largest credential file accepted, and the longest name and password in it.
inline constexpr std::size_t kBrokerLoginMaxFile = 256;
inline constexpr std::size_t kBrokerLoginMaxUser = 64;
inline constexpr std::size_t kBrokerLoginMaxPassword = 128;

struct BrokerLogin {
    std::string username;
    std::string password;
};

enum class BrokerLoginResult {
    kOk,       // login holds the file's user name and password
    kMissing,  // no file: connect without a user name
    kInvalid,  // a file that cannot be read or is not one well-formed line (error says why)
};

// "/opt/tevra/mqtt/<program>.cred".
std::string broker_login_path(std::string_view program);

// Reads the credential file at path. On any result but kOk, login is empty. A user name is
// 1 to kBrokerLoginMaxUser of letters, digits, '.', '_' and '-'; a password 1 to
// kBrokerLoginMaxPassword printable ASCII characters other than space.
BrokerLoginResult read_broker_login(const std::string& path, BrokerLogin& login,
                                    std::string& error);

// Overwrites the password's characters before the login is dropped.
void clear_broker_login(BrokerLogin& login);

// The one log text of a read's outcome, without the program's prefix and without the
// password: "broker user app (from <path>)", "no credential file <path>: connecting
// without a user name", "credential file unusable (<error>): connecting without a user name".
std::string broker_login_text(BrokerLoginResult result, const std::string& path,
                              const BrokerLogin& login, const std::string& error);
