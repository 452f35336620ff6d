/*
 * Builds a program's credential file path, reads the file into a BrokerLogin and turns the outcome
 * into a log text. The read goes through read_file_bounded and then parse_line, which fills login
 * after all its checks have passed. The file text and the password are overwritten before they are
 * dropped. The path and the error of a read are handed on to broker_login_text by the caller.
 */
#include "common/broker_login.h"

#include <cstring>

#include "common/files.h"

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Printable ASCII without space: what a generated password and a shell-free file hold.
bool is_password_char(char c) {
    return c > ' ' && c < 0x7f;
}

// A plain memset just before clear() may be optimised away as a dead store; explicit_bzero is not.
// It must come first, since clear() sets the size to 0.
void wipe(std::string& text) {
    if (!text.empty()) {
        explicit_bzero(text.data(), text.size());
    }
    text.clear();
}

// Splits "<name>:<password>[\n]" into login; false with the reason otherwise.
bool parse_line(std::string_view text, BrokerLogin& login, std::string& error) {
    // One newline is taken off. A second one, or the '\r' of a "\r\n" ending, stays in the
    // password and is refused below.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    // The first colon splits, so a password may hold more of them: "app:a:b" gives the name "app"
    // and the password "a:b".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        error = "no ':' between user name and password";
        return false;
    }
    const std::string_view name = text.substr(0, colon);
    const std::string_view password = text.substr(colon + 1);
    if (name.empty() || name.size() > kBrokerLoginMaxUser) {
        error = "the user name is empty or longer than " + std::to_string(kBrokerLoginMaxUser);
        return false;
    }
    for (char c : name) {
        if (!is_name_char(c)) {
            error = "the user name holds a character other than letters, digits, '.', '_', '-'";
            return false;
        }
    }
    if (password.empty() || password.size() > kBrokerLoginMaxPassword) {
        error = "the password is empty or longer than " + std::to_string(kBrokerLoginMaxPassword);
        return false;
    }
    for (char c : password) {
        if (!is_password_char(c)) {
            // Also a second line: only one is allowed.
            error = "the password holds a space, a control character or a second line";
            return false;
        }
    }
    login.username.assign(name);
    login.password.assign(password);
    return true;
}

}  // namespace

std::string broker_login_path(std::string_view program) {
    std::string path(kBrokerLoginDir);
    path += '/';
    path += program;
    path += ".cred";
    return path;
}

BrokerLoginResult read_broker_login(const std::string& path, BrokerLogin& login,
                                    std::string& error) {
    clear_broker_login(login);
    error.clear();
    std::string text;
    // The longest valid line, 64 + 1 + 128 + 1 = 194 bytes, fits the bound of 256.
    switch (read_file_bounded(path, kBrokerLoginMaxFile, text, error)) {
        case ReadResult::kOk:
            break;
        case ReadResult::kMissing:
            return BrokerLoginResult::kMissing;
        case ReadResult::kUnreadable:
        case ReadResult::kTooLarge:
        case ReadResult::kNoMemory:
            return BrokerLoginResult::kInvalid;
    }
    std::string why;
    const bool ok = parse_line(text, login, why);
    // Wiped before ok is looked at, so a refused line does not stay in text either.
    wipe(text);
    if (!ok) {
        clear_broker_login(login);
        error = path + ": " + why;
        return BrokerLoginResult::kInvalid;
    }
    return BrokerLoginResult::kOk;
}

void clear_broker_login(BrokerLogin& login) {
    wipe(login.password);
    login.username.clear();
}

std::string broker_login_text(BrokerLoginResult result, const std::string& path,
                              const BrokerLogin& login, const std::string& error) {
    switch (result) {
        case BrokerLoginResult::kOk:
            return "broker user " + login.username + " (from " + path + ")";
        case BrokerLoginResult::kMissing:
            return "no credential file " + path + ": connecting without a user name";
        case BrokerLoginResult::kInvalid:
            break;
    }
    return "credential file unusable (" + error + "): connecting without a user name";
}
