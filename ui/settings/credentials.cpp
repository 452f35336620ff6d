#include "ui/settings/credentials.h"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/files.h"
#include "common/json_text.h"

namespace {

// crypt_data is about 32 KiB: kept off the stack, zeroed as crypt_rn wants it, and wiped
// after use, as it holds the password's state.
struct CryptScratch {
    CryptScratch() : data(std::make_unique<crypt_data>()) {}
    ~CryptScratch() { explicit_bzero(data.get(), sizeof(crypt_data)); }
    CryptScratch(const CryptScratch&) = delete;
    CryptScratch& operator=(const CryptScratch&) = delete;
    std::unique_ptr<crypt_data> data;
};

// A copy of a password as the NUL-terminated phrase crypt_rn takes, wiped when it goes.
struct Phrase {
    explicit Phrase(std::string_view text) : text(text) {}
    ~Phrase() { explicit_bzero(text.data(), text.size()); }
    Phrase(const Phrase&) = delete;
    Phrase& operator=(const Phrase&) = delete;
    std::string text;
};

void set_error(std::string* error, std::string text) {
    if (error) {
        *error = std::move(text);
    }
}

std::string errno_text(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

// The blanks that the login removes around a typed text (the ASCII ones of
// QString::trimmed).
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool has_surrounding_blank(std::string_view text) {
    return !text.empty() && (is_blank(text.front()) || is_blank(text.back()));
}

}  // namespace

std::optional<StoredCredentials> load_credentials(const std::string& path, std::string* error) {
    std::string text;
    std::string why;
    // The station installs log.json as a plain file: a link in its place is not followed.
    if (read_file_bounded(path, kMaxCredentialsFileSize, text, why, Links::kRefuse) !=
        ReadResult::kOk) {
        set_error(error, why);
        return std::nullopt;
    }
    if (text.empty()) {
        set_error(error, path + " is empty");
        return std::nullopt;
    }
    // Parsed without exceptions: a parser's message quotes the text it stopped at.
    const ojson file = ojson::parse(text, nullptr, false);
    if (file.is_discarded()) {
        set_error(error, path + " is not valid JSON");
        return std::nullopt;
    }
    if (!file.is_object()) {
        set_error(error, path + " is not a JSON object");
        return std::nullopt;
    }
    const auto user = file.find("usr");
    const auto password = file.find("pss");
    const auto usable = [&](ojson::const_iterator it) {
        return it != file.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    };
    if (!usable(user) || !usable(password)) {
        set_error(error, path + " has no user name and password (\"usr\" and \"pss\" as texts)");
        return std::nullopt;
    }
    return StoredCredentials{user->get<std::string>(), password->get<std::string>()};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Read through volatile so that the compiler keeps every step and cannot stop at the
    // first difference.
    const auto* pa = reinterpret_cast<const volatile unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const volatile unsigned char*>(b.data());
    const std::size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned x = i < a.size() ? pa[i] : 0U;
        const unsigned y = i < b.size() ? pb[i] : 0U;
        diff |= x ^ y;
    }
    return diff == 0;
}

bool is_password_hash(std::string_view stored) {
    if (stored.size() < 3 || stored[0] != '$') {
        return false;
    }
    std::size_t i = 1;
    while (i < stored.size() &&
           ((stored[i] >= 'a' && stored[i] <= 'z') || (stored[i] >= '0' && stored[i] <= '9'))) {
        ++i;
    }
    return i > 1 && i < stored.size() && stored[i] == '$';
}

bool password_matches(std::string_view typed, std::string_view stored, std::string* error) {
    if (!is_password_hash(stored)) {
        return constant_time_equal(typed, stored);
    }
    // A NUL would end the phrase or the setting early for crypt_rn.
    if (stored.find('\0') != std::string_view::npos) {
        set_error(error, "the stored hash holds a NUL character");
        return false;
    }
    if (typed.find('\0') != std::string_view::npos) {
        return false;
    }
    const Phrase phrase(typed);
    const std::string setting(stored);
    CryptScratch scratch;
    errno = 0;
    const char* hashed =
        crypt_rn(phrase.text.c_str(), setting.c_str(), scratch.data.get(), sizeof(crypt_data));
    if (hashed == nullptr) {
        set_error(error, errno_text("crypt_rn"));
        return false;
    }
    return constant_time_equal(hashed, stored);
}

std::optional<std::string> hash_password(std::string_view password, HashMethod method,
                                         std::string* error) {
    if (password.find('\0') != std::string_view::npos) {
        set_error(error, "the password holds a NUL character");
        return std::nullopt;
    }
    const char* prefix = method == HashMethod::kYescrypt ? "$y$" : "$6$";
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libcrypt takes them from the kernel (getrandom).
    if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof(setting)) == nullptr) {
        set_error(error, errno_text("crypt_gensalt_rn"));
        return std::nullopt;
    }
    const Phrase phrase(password);
    CryptScratch scratch;
    errno = 0;
    const char* hashed =
        crypt_rn(phrase.text.c_str(), setting, scratch.data.get(), sizeof(crypt_data));
    if (hashed == nullptr) {
        set_error(error, errno_text("crypt_rn"));
        return std::nullopt;
    }
    return std::string(hashed);
}

bool write_credentials_file(const std::string& path, const std::string& user,
                            std::string_view password, HashMethod method, std::string* error) {
    // The login compares the typed texts with their surrounding blanks removed: a value
    // with such blanks, or an empty one, could never be typed.
    if (user.empty() || has_surrounding_blank(user)) {
        set_error(error, "the user name is empty or begins or ends with a blank");
        return false;
    }
    if (password.empty() || has_surrounding_blank(password)) {
        set_error(error, "the password is empty or begins or ends with a blank");
        return false;
    }
    std::optional<std::string> hash = hash_password(password, method, error);
    if (!hash) {
        return false;
    }
    std::string text;
    try {
        text = to_file_text(ojson{{"usr", user}, {"pss", *hash}}, 4);
    } catch (const ojson::exception&) {
        set_error(error, "the user name is not valid UTF-8");
        return false;
    }
    std::string why;
    if (!replace_file_atomically(path, text, why, 0600)) {
        set_error(error, why);
        return false;
    }
    return true;
}
