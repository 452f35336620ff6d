// The broker login file: one line "<user>:<password>", bounded, strictly formed; a missing
// file is told apart from a damaged one, and no error text carries the password.
#include <gtest/gtest.h>

#include <string>

#include "common/broker_login.h"
#include "temp_files.h"

namespace {

// Runs the reader of the broker credential file on texts put into a temporary directory, and
// checks the path and the log line that go with it. A table drives most of it: each row is written
// to the same file, read back, and compared by result code, user, password and whether an error
// text was given. The remaining tests take what a table of texts cannot show: no file, a file over
// the size bound, a directory, and what error and log texts may reveal.
struct LoginCase {
    const char* why;
    // A std::string and not a char pointer, so that a row can hold a NUL byte and still be written
    // in full.
    std::string text;
    BrokerLoginResult result;
    const char* username;
    const char* password;
};

// Must stand before the table: its longest row keeps c_str() pointers into these two strings, and
// objects of one source file are initialized in order of definition.
const std::string kLongUser(kBrokerLoginMaxUser, 'u');
const std::string kLongPassword(kBrokerLoginMaxPassword, 'p');

// The first ':' separates, so "fota:a:b" gives user "fota" and password "a:b". The NUL row passes
// its length, 7, because a plain literal would end at the NUL and become "app:p", a well-formed
// login.
const LoginCase kCases[] = {
    {"one line with its newline", "app:Xy7-q9_Zk\n", BrokerLoginResult::kOk, "app", "Xy7-q9_Zk"},
    {"no newline at the end", "ui:s3cret", BrokerLoginResult::kOk, "ui", "s3cret"},
    {"a ':' inside the password belongs to it", "fota:a:b", BrokerLoginResult::kOk, "fota", "a:b"},
    {"longest user and password", kLongUser + ":" + kLongPassword + "\n", BrokerLoginResult::kOk,
     kLongUser.c_str(), kLongPassword.c_str()},
    {"user one too long", kLongUser + "u:pw", BrokerLoginResult::kInvalid, "", ""},
    {"password one too long", "app:" + kLongPassword + "p", BrokerLoginResult::kInvalid, "", ""},
    {"empty file", "", BrokerLoginResult::kInvalid, "", ""},
    {"no separator", "app\n", BrokerLoginResult::kInvalid, "", ""},
    {"empty user", ":pw\n", BrokerLoginResult::kInvalid, "", ""},
    {"empty password", "app:\n", BrokerLoginResult::kInvalid, "", ""},
    {"space in the user", "a p:pw\n", BrokerLoginResult::kInvalid, "", ""},
    {"space in the password", "app:p w\n", BrokerLoginResult::kInvalid, "", ""},
    {"a second line", "app:pw\nui:other\n", BrokerLoginResult::kInvalid, "", ""},
    {"CRLF line end", "app:pw\r\n", BrokerLoginResult::kInvalid, "", ""},
    {"NUL inside", std::string("app:p\0w", 7), BrokerLoginResult::kInvalid, "", ""},
    {"non-ASCII password", "app:p\xc3\xa4w", BrokerLoginResult::kInvalid, "", ""},
};

TEST(BrokerLogin, FileFormsTable) {
    TempDir dir;
    const std::string path = dir.file("app.cred");
    for (const LoginCase& c : kCases) {
        SCOPED_TRACE(c.why);
        write_file(path, c.text);
        // Both fields start filled, so a refused file that left them untouched would fail against
        // the empty strings its row expects.
        BrokerLogin login{"stale", "stale"};
        std::string error;
        EXPECT_EQ(read_broker_login(path, login, error), c.result);
        EXPECT_EQ(login.username, c.username);
        EXPECT_EQ(login.password, c.password);
        if (c.result == BrokerLoginResult::kOk) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error, "");
        }
    }
}

TEST(BrokerLogin, MissingLargeAndUnreadableFiles) {
    TempDir dir;
    BrokerLogin login{"stale", "stale"};
    std::string error;
    EXPECT_EQ(read_broker_login(dir.file("none.cred"), login, error), BrokerLoginResult::kMissing);
    EXPECT_EQ(login.username, "");
    EXPECT_EQ(login.password, "");

    // A file beyond the bound is refused before it is parsed.
    const std::string big = dir.file("big.cred");
    // With the four bytes of "app:" in front, the file is four bytes over the bound, whatever its
    // value.
    write_file(big, "app:" + std::string(kBrokerLoginMaxFile, 'x'));
    EXPECT_EQ(read_broker_login(big, login, error), BrokerLoginResult::kInvalid);
    EXPECT_NE(error.find(big), std::string::npos) << error;

    // A folder in the file's place is no credential file.
    EXPECT_EQ(read_broker_login(dir.path().string(), login, error), BrokerLoginResult::kInvalid);
}

TEST(BrokerLogin, ErrorTextsHoldNoPassword) {
    TempDir dir;
    const std::string path = dir.file("ui.cred");
    const std::string secret = "Zq8secretPW";
    // Each text breaks a different rule, yet holds the whole secret, so an error that quoted the
    // offending line would be caught.
    for (const std::string& text :
         {"ui:" + secret + " tail", "ui:" + secret + "\nsecond", "u i:" + secret}) {
        write_file(path, text);
        BrokerLogin login;
        std::string error;
        // Stops here if a text is accepted, since an empty error would pass the search below
        // without proving anything.
        ASSERT_EQ(read_broker_login(path, login, error), BrokerLoginResult::kInvalid) << text;
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
}

TEST(BrokerLogin, FixedPathPerProgramAndLogTexts) {
    EXPECT_EQ(broker_login_path("app"), "/opt/tevra/mqtt/app.cred");
    EXPECT_EQ(broker_login_path("ui"), "/opt/tevra/mqtt/ui.cred");
    // The login carries a real password, so the exact comparison below also shows that the log
    // line names the user alone.
    const BrokerLogin login{"ui", "Zq8secretPW"};
    const std::string path = "/opt/tevra/mqtt/ui.cred";
    EXPECT_EQ(broker_login_text(BrokerLoginResult::kOk, path, login, ""),
              "broker user ui (from /opt/tevra/mqtt/ui.cred)");
    EXPECT_EQ(broker_login_text(BrokerLoginResult::kMissing, path, BrokerLogin{}, ""),
              "no credential file /opt/tevra/mqtt/ui.cred: connecting without a user name");
    EXPECT_EQ(broker_login_text(BrokerLoginResult::kInvalid, path, BrokerLogin{}, "why"),
              "credential file unusable (why): connecting without a user name");
}

}  // namespace
