// The login gate on the real window: the credentials check (plain and crypt(3)-hashed
// passwords) with its warning boxes and messages, the on-screen keyboard, the focus
// filter, the show/hide button, and the station_passwd tool that writes log.json.
// Screenshots go to <build>/tests/ui/screenshots.
#include <crypt.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <initializer_list>
#include <memory>

#include "fifo_guard.h"
#include "ui/settings/credentials.h"
#include "ui/settings/keyboard_widget.h"
#include "ui/settings/login.h"
#include "ui/window/icons.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

namespace {

// Upper bound in milliseconds for waiting on the station_passwd process and on the old keys'
// deletion. The waits end as soon as their condition holds, so a large value costs time only when
// a test fails.
constexpr int kDeadlineMs = 10000;

// These two payloads are compared as whole strings, so spacing and member order count as well as
// the values. A login has to send kIdle first and kLeaveSession second.
const std::string kIdle = R"({"TYP": 1, "CMD": 3})";
const std::string kLeaveSession = R"({"TYP": 1, "CMD": 11})";

// The one text the user sees for a credentials file that cannot be used. The particular reason
// goes to the log line, which unusable_credentials_file checks separately.
const QString kUnusable = "Credentials cannot be checked.\nPlease contact service.";

// Both texts are distinctive, so a plain search through log lines or tool output shows whether one
// of them got out.
const std::string kUser = "warden7";
const std::string kPassword = "opensesame42";
// A crypt(3) setting: "$6$" selects sha512-crypt and "saltsalt" is the salt. With a fixed salt the
// hash is the same at every run, and no_credential_in_any_log_line can search for the salt by
// itself.
const char kSha512Salt[] = "$6$saltsalt$";

// crypt_rn of phrase with a fixed setting; empty on failure.
std::string crypt_of(const std::string& phrase, const std::string& setting) {
    // crypt_data is too large to put on the stack lightly, so it goes on the heap. make_unique
    // also zeroes it, which the reentrant crypt functions expect before the first use.
    auto data = std::make_unique<crypt_data>();
    // crypt_rn returns null on failure, not a marker string. On success the result points into
    // data, so it is copied before data is released at the end of the function.
    const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    return out ? std::string(out) : std::string();
}

// A yescrypt setting from fixed "random" bytes, so the hash is the same at every run.
std::string fixed_yescrypt_setting() {
    // The array holds 17 bytes with its closing NUL; the call below passes 16, so the NUL is not
    // part of the salt material. The count of 0 asks for the default cost of the method.
    static const char bytes[] = "0123456789abcdef";
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char* out = crypt_gensalt_rn("$y$", 0, bytes, 16, setting, sizeof(setting));
    return out ? std::string(out) : std::string();
}

// The text comes from the JSON library and not from joining strings, so a quote or backslash in a
// value is escaped and the file stays valid JSON. Both values go in exactly as given, blanks
// included.
std::string credentials_json(const std::string& usr, const std::string& pss) {
    return ojson{{"usr", usr}, {"pss", pss}}.dump();
}

// The label a key shows: a button text drops a single "&" (a mnemonic mark) and shows "&&"
// as "&".
QString shown_text(const QPushButton* key) {
    // Works from left to right and uses up a pair at once: "&&" gives "&", "&a" gives "a", and
    // "a&&&b" gives "a&b", since the third mark has no partner and is dropped.
    const QString text = key->text();
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                out += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

// The order is that of keys(), and keyboard_layout_and_shift compares the complete list, so a
// changed key order fails there just like a changed label.
QStringList labels_of(const VirtualKeyboard& keyboard) {
    QStringList out;
    for (const QPushButton* key : keyboard.keys()) {
        out << shown_text(key);
    }
    return out;
}

// Watches for message boxes while it exists: records each one and closes it with OK.
class BoxWatcher : public QObject {
public:
    // A modal box runs its own event loop inside the click that opened it, so the test's next line
    // cannot run until the box closes. The timer still fires in that inner loop, which is how the
    // box gets its answer.
    BoxWatcher() {
        connect(&poll, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A box that is not visible yet is left for a later tick; it would otherwise be
            // answered before the user could have seen it.
            if (box == nullptr || !box->isVisible()) {
                return;
            }
            // Everything is copied before done(), because the box may be destroyed once its loop
            // ends. The four lists grow together, so index i in each of them describes the same
            // box. The parents are kept for comparing pointers.
            titles << box->windowTitle();
            texts << box->text();
            parents << box->parentWidget();
            icons << box->icon();
            // Hides the box and ends its loop with OK as the result. A hidden box is no longer the
            // active modal widget, so the next tick does not record it a second time.
            box->done(QMessageBox::Ok);
        });
        poll.start(10);
    }
    QStringList titles;
    QStringList texts;
    QList<QWidget*> parents;
    QList<QMessageBox::Icon> icons;

private:
    QTimer poll;
};

}  // namespace

// A test writes log.json, calls open_login(), creates a BoxWatcher, acts on the widgets and then
// checks boxes, sent messages, settings calls and the current page. The fixture supplies the
// directory, window, client and captured log. QObject has to stay the first base, as moc requires
// it.
class TestLogin : public QObject, public WindowFixture<> {
    Q_OBJECT

private:
    // What the callback given to validateLogin returns. Setting it to false plays a settings page
    // that refuses to open.
    bool settings_result = true;
    int settings_calls = 0;
    // How many messages the client had sent when the settings callback ran. This turns the order
    // of sending and calling into a number that can be compared.
    std::size_t sent_at_settings = 0;
    // One entry for each page change after init(), holding the number of messages sent by then.
    // Being a list, it also shows a page that changed twice.
    std::vector<std::size_t> sent_at_page_change;

    // Lies in the test's own directory, so it needs make_dir() first. The login, the tool and the
    // helpers that write the file all use this one path.
    QString log_path() const { return dir->filePath("log.json"); }

    bool write_credentials(const std::string& text) { return write_text(log_path(), text); }

    void open_login() {
        // The path is handed over here, but the file is read at each attempt:
        // no_credential_in_any_log_line opens the page once and rewrites the file between
        // attempts. The lambda captures this, so the counters always belong to the running test
        // object.
        validateLogin(*ui, log_path().toStdString(), *client, window.get(), [this] {
            ++settings_calls;
            sent_at_settings = client->sent.size();
            return settings_result;
        });
    }

    VirtualKeyboard* keyboard() const {
        // The cast gives null when the member is unset or holds another type. key() uses the
        // result without a check, so a test opens the page before it presses keys.
        return qobject_cast<VirtualKeyboard*>(ui->virtual_keyboard);
    }

    QPushButton* key(const QString& label) const {
        // Searched afresh at every call, because Shift replaces the buttons and a kept pointer
        // would go stale. The label must be the one shown at the moment: in shift mode "a" is
        // found as "A" and "Shift" as "Shift▲".
        for (QPushButton* k : keyboard()->keys()) {
            if (shown_text(k) == label) {
                return k;
            }
        }
        return nullptr;
    }

    // A touch on the key labelled label; false when there is none.
    bool press(const QString& label) {
        QPushButton* k = key(label);
        if (k == nullptr) {
            return false;
        }
        // The button may be replaced by its own click, as with Shift, so k is not touched
        // afterwards. The true returned next says that the key exists, not that it typed
        // something.
        QTest::mouseClick(k, Qt::LeftButton);
        return true;
    }

    // Presses the keys in turn; false at the first key the keyboard lacks.
    bool press_each(std::initializer_list<const char*> labels) {
        // Keys before the absent one have already been typed when this returns false, so callers
        // wrap it in QVERIFY and stop there.
        for (const char* label : labels) {
            if (!press(label)) {
                return false;
            }
        }
        return true;
    }

    // Types the two texts and releases "Login" with a touch (a BoxWatcher answers boxes).
    void attempt(const QString& user, const QString& password) {
        // setText puts the texts in directly, without focus or keyboard, so the attempt does not
        // depend on which field is active.
        ui->ltdUsername->setText(user);
        ui->ltdPassword->setText(password);
        // Returns after the whole login has run, including any modal box, so the watcher's lists
        // are complete on the next line. Without a BoxWatcher alive, a box would hold the test
        // here.
        QTest::mouseClick(ui->btnlogin, Qt::LeftButton);
    }

    // Checks the order of a login: both messages, then the settings callback, then a single page
    // change. The counts of 2 prove it, as an earlier callback or page change would have recorded
    // 0 or 1. A failing check returns from this helper only; the test is marked failed but its
    // caller goes on.
    void verify_logged_in() {
        QCOMPARE(client->payloads(), (std::vector<std::string>{kIdle, kLeaveSession}));
        for (const auto& sent : client->sent) {
            QCOMPARE(sent.topic, std::string("dt/ui_to_app/cmd"));
            QCOMPARE(sent.qos, 0);
            QVERIFY(!sent.retain);
        }
        QCOMPARE(settings_calls, 1);
        QCOMPARE(sent_at_settings, std::size_t{2});
        QCOMPARE(sent_at_page_change, std::vector<std::size_t>{2});
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_6);
    }

    // The counterpart for a refused attempt: nothing sent, the callback not run, and still on
    // page_7, where init() put the window.
    void verify_not_logged_in() {
        QVERIFY(client->sent.empty());
        QCOMPARE(settings_calls, 0);
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_7);
    }

private slots:
    // Qt Test runs this before each test function, and again for each data row, on the same
    // TestLogin object. That is why the members are reset here; their initial values would hold
    // for the first test only.
    void init() {
        QVERIFY(make_dir());
        capture_log();
        make_window();
        settings_result = true;
        settings_calls = 0;
        sent_at_settings = 0;
        sent_at_page_change.clear();
        QVERIFY(show_window());
        // The fields get their focus events only in an active window.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        // Done before the connection below, so this move to the login page is not recorded in
        // sent_at_page_change. Swapping the two steps could add an entry of 0 and break
        // verify_logged_in().
        ui->stackedWidget->setCurrentWidget(ui->page_7);
        connect(ui->stackedWidget, &QStackedWidget::currentChanged, this,
                [this] { sent_at_page_change.push_back(client->sent.size()); });
    }
    // Qt Test calls this after a failed test as well, so the next one starts without the old
    // window.
    void cleanup() { drop_window(); }

    // Qt Test calls a _data function once, before init() runs for the first row. The rows can
    // therefore hold only values; the file itself is written in the test body, where dir exists.
    void login_attempts_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("box");  // empty: logged in

        const QString plain = QString::fromStdString(credentials_json("admin", "tevra@123"));
        const std::string sha512 = crypt_of(kPassword, kSha512Salt);
        const std::string yescrypt = crypt_of(kPassword, fixed_yescrypt_setting());
        // rfind with position 0 looks for the prefix at the start only. An empty string from a
        // failed crypt_of is caught here, before it could become a row with an empty stored
        // password.
        QVERIFY(sha512.rfind("$6$saltsalt$", 0) == 0);
        QVERIFY(yescrypt.rfind("$y$", 0) == 0);
        const QString sha512_file = QString::fromStdString(credentials_json(kUser, sha512));
        const QString yescrypt_file = QString::fromStdString(credentials_json(kUser, yescrypt));
        const QString user = QString::fromStdString(kUser);
        const QString password = QString::fromStdString(kPassword);

        QTest::newRow("plain") << plain << "admin"
                               << "tevra@123"
                               << "";
        // Typed texts are trimmed at both ends, tabs included, before they are compared.
        QTest::newRow("blanks around the typed texts") << plain << "  admin \t"
                                                       << " tevra@123  "
                                                       << "";
        // The user name is checked first: with both fields empty, only the box about the user name
        // appears.
        QTest::newRow("user and password empty") << plain << ""
                                                 << ""
                                                 << "Enter Username";
        QTest::newRow("user only blanks") << plain << "   "
                                          << "tevra@123"
                                          << "Enter Username";
        QTest::newRow("password empty") << plain << "admin"
                                        << "  "
                                        << "Enter Password";
        QTest::newRow("user differs in case") << plain << "Admin"
                                              << "tevra@123"
                                              << "Username Incorrect";
        // A wrong user name ends the check, so a wrong password beside it is not reported.
        QTest::newRow("both wrong") << plain << "root"
                                    << "nope"
                                    << "Username Incorrect";
        // This row and the next are one character shorter and one longer than the stored password,
        // so a comparison that stops at the shorter length would fail one of them.
        QTest::newRow("password wrong") << plain << "admin"
                                        << "tevra@12"
                                        << "Password Incorrect";
        QTest::newRow("password longer") << plain << "admin"
                                         << "tevra@1234"
                                         << "Password Incorrect";
        // Only the typed side is trimmed. Here " admin " becomes 5 characters while the stored
        // name keeps its 7, so the two differ although the same text was typed.
        QTest::newRow("stored user with blanks")
            << QString::fromStdString(credentials_json(" admin ", "tevra@123")) << " admin "
            << "tevra@123"
            << "Username Incorrect";
        // The same rule for the password: a stored one with outer blanks cannot be matched by
        // typing it.
        QTest::newRow("stored password with blanks")
            << QString::fromStdString(credentials_json("admin", " tevra@123 ")) << "admin"
            << " tevra@123 "
            << "Password Incorrect";
        // A leading "$" alone does not make a hash. hash_shapes lists this text among the plain
        // ones, so it is compared as it stands.
        QTest::newRow("plain password beginning with $")
            << QString::fromStdString(credentials_json("admin", "$Ecret$9")) << "admin"
            << "$Ecret$9"
            << "";
        QTest::newRow("sha512-crypt") << sha512_file << user << password << "";
        QTest::newRow("sha512-crypt, wrong password") << sha512_file << user << "opensesame43"
                                                      << "Password Incorrect";
        // Typing the stored hash must not log in. It would if the file's text were compared
        // directly with the typed one.
        QTest::newRow("sha512-crypt, the hash typed")
            << sha512_file << user << QString::fromStdString(sha512) << "Password Incorrect";
        QTest::newRow("yescrypt") << yescrypt_file << user << password << "";
        QTest::newRow("yescrypt, wrong password") << yescrypt_file << user << "Opensesame42"
                                                  << "Password Incorrect";
        QTest::newRow("yescrypt, wrong user")
            << yescrypt_file << "warden" << password << "Username Incorrect";
        // No typed password can pass such a hash: the file is unusable, not the typing wrong.
        QTest::newRow("unknown hash method")
            << QString::fromStdString(credentials_json(kUser, "$zz$abc$def")) << user
            << "$zz$abc$def" << kUnusable;
        // The wrong name brings the same box, which shows that the stored hash is judged before
        // the user name is compared.
        QTest::newRow("unknown hash method, wrong user")
            << QString::fromStdString(credentials_json(kUser, "$zz$abc$def")) << "nobody"
            << "x" << kUnusable;
    }
    void login_attempts() {
        QFETCH(QString, file);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, box);
        // A missed write stops the test here, so a box seen later comes from the row's content and
        // not from an absent file.
        QVERIFY(write_credentials(file.toStdString()));
        open_login();
        BoxWatcher boxes;
        attempt(user, password);
        if (box.isEmpty()) {
            QCOMPARE(boxes.texts, QStringList());
            verify_logged_in();
            return;
        }
        // Compares the complete list, so a second box after the expected one also fails.
        QCOMPARE(boxes.texts, QStringList{box});
        QCOMPARE(boxes.titles, QStringList{"Error"});
        QCOMPARE(boxes.parents, QList<QWidget*>{ui->stackedWidget});
        QCOMPARE(boxes.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
        verify_not_logged_in();
        // A failed attempt leaves the typed texts in place.
        QCOMPARE(ui->ltdUsername->text(), user);
        QCOMPARE(ui->ltdPassword->text(), password);
    }

    void unusable_credentials_file_data() {
        QTest::addColumn<QString>("kind");        // how the file is put in place
        QTest::addColumn<QByteArray>("content");  // for "file"
        QTest::addColumn<QString>("reason");      // in the log line; empty: the file is good
        const std::string good = credentials_json("admin", "tevra@123");
        // A valid file of exactly n bytes: the credentials and a padding member.
        auto padded = [](std::size_t n) {
            std::string text = "{\"usr\": \"admin\", \"pss\": \"tevra@123\", \"pad\": \"";
            // The 2 leaves room for the closing quote and brace. The text before the padding has
            // 45 characters, so n = 1048576 takes 1048576 - 45 - 2 = 1048529 times "x". n must be
            // at least 47, or the unsigned subtraction wraps around.
            text += std::string(n - text.size() - 2, 'x') + "\"}";
            return QByteArray::fromStdString(text);
        };
        QTest::newRow("missing") << "none" << QByteArray() << "No such file or directory";
        QTest::newRow("FIFO") << "fifo" << QByteArray() << "is not a regular file";
        QTest::newRow("directory") << "dir" << QByteArray() << "is not a regular file";
        // The target would log in if read directly, so the refusal can only come from the link
        // itself.
        QTest::newRow("symbolic link to a good file")
            << "link" << QByteArray::fromStdString(good) << "is a symbolic link";
        QTest::newRow("empty") << "file" << QByteArray() << "is empty";
        QTest::newRow("blanks only") << "file" << QByteArray(" \n") << "is not valid JSON";
        // Cut off in the middle of a value, so the text is invalid but still holds credentials. A
        // parser's message that quoted its input would be caught by the search in the log line.
        QTest::newRow("garbage") << "file" << QByteArray("{\"usr\": \"admin\", \"pss\": \"tevra")
                                 << "is not valid JSON";
        QTest::newRow("not an object")
            << "file" << QByteArray(R"(["admin", "tevra@123"])") << "is not a JSON object";
        // One byte above the bound is refused; the last row, with exactly the bound, logs in.
        // Together they fix the limit as inclusive.
        QTest::newRow("too big") << "file" << padded(kMaxCredentialsFileSize + 1)
                                 << "holds more than 1048576 bytes";
        // An absent, empty or wrongly typed member is reported in the same way, so these rows
        // share one reason.
        const QString no_entry = "has no user name and password";
        QTest::newRow("no members") << "file" << QByteArray("{}") << no_entry;
        QTest::newRow("no password") << "file" << QByteArray(R"({"usr": "admin"})") << no_entry;
        QTest::newRow("empty user")
            << "file" << QByteArray(R"({"usr": "", "pss": "tevra@123"})") << no_entry;
        QTest::newRow("user not a text")
            << "file" << QByteArray(R"({"usr": 7, "pss": "tevra@123"})") << no_entry;
        QTest::newRow("password null")
            << "file" << QByteArray(R"({"usr": "admin", "pss": null})") << no_entry;
        QTest::newRow("good file") << "file" << QByteArray::fromStdString(good) << "";
        QTest::newRow("good file at the size bound")
            << "file" << padded(kMaxCredentialsFileSize) << "";
    }
    void unusable_credentials_file() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        // Declared outside the branches so that the guard lives through the attempt. It stays null
        // for the other kinds. The kind "none" matches no branch and leaves the path without a
        // file.
        std::unique_ptr<FifoGuard> fifo;
        if (kind == "file") {
            QVERIFY(write_credentials(content.toStdString()));
        } else if (kind == "dir") {
            QVERIFY(QDir().mkdir(log_path()));
        } else if (kind == "link") {
            QVERIFY(write_text(dir->filePath("real.json"), content.toStdString()));
            QVERIFY(QFile::link(dir->filePath("real.json"), log_path()));
        } else if (kind == "fifo") {
            // Nobody writes to it: a login that waited for a writer would wait until the
            // guard's deadline.
            fifo = std::make_unique<FifoGuard>(log_path().toStdString(), std::chrono::seconds(10));
            QCOMPARE(fifo->error(), std::string());
        }
        open_login();
        BoxWatcher boxes;
        // The right credentials typed: only the file decides.
        attempt("admin", "tevra@123");
        // Asked straight after the attempt: a true result means that the login had been waiting
        // for a writer.
        if (fifo) {
            QVERIFY2(!fifo->finish(), "the login waited for a writer of the FIFO");
        }
        if (reason.isEmpty()) {
            QCOMPARE(boxes.texts, QStringList());
            verify_logged_in();
            return;
        }
        QCOMPARE(boxes.texts, QStringList{kUnusable});
        QCOMPARE(boxes.titles, QStringList{"Error"});
        QCOMPARE(boxes.parents, QList<QWidget*>{ui->stackedWidget});
        QCOMPARE(boxes.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
        verify_not_logged_in();
        // One line: the reason with the file's path, nothing of the content.
        const std::vector<std::string> lines = log->lines();
        // Has to come before lines.front(), which is undefined on an empty vector. QCOMPARE leaves
        // the test when the count differs.
        QCOMPARE(lines.size(), std::size_t{1});
        const std::string& line = lines.front();
        QVERIFY2(line.rfind("[Error] Failed to load log.json: ", 0) == 0, line.c_str());
        QVERIFY2(line.find(reason.toStdString()) != std::string::npos, line.c_str());
        QVERIFY2(line.find(log_path().toStdString()) != std::string::npos, line.c_str());
        // "admin" and "tevra" come from the credentials and "xxxx" from the padding of the
        // oversized file. The whole line is searched, path included.
        for (const char* secret : {"admin", "tevra", "xxxx"}) {
            QVERIFY2(line.find(secret) == std::string::npos, line.c_str());
        }
        // Also with nothing typed the file is looked at first and the same box shows.
        attempt("", "");
        // With a good file, two empty fields bring "Enter Username" instead; see the first refused
        // row of login_attempts.
        QCOMPARE(boxes.texts, (QStringList{kUnusable, kUnusable}));
    }

    void settings_page_refused_keeps_login_page() {
        QVERIFY(write_credentials(credentials_json("admin", "tevra@123")));
        // Set after init(), which puts it back to true for each test.
        settings_result = false;
        open_login();
        BoxWatcher boxes;
        attempt("admin", "tevra@123");
        QCOMPARE(boxes.texts, QStringList());
        // Both messages go out before the settings page is asked for, so a refusal leaves them
        // sent. Only the page change is held back, and no box tells of it.
        QCOMPARE(client->payloads(), (std::vector<std::string>{kIdle, kLeaveSession}));
        QCOMPARE(settings_calls, 1);
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_7);
        QVERIFY(sent_at_page_change.empty());
    }

    void no_credential_in_any_log_line() {
        const std::string sha512 = crypt_of(kPassword, kSha512Salt);
        // An empty hash would also upset the search below, because find("") succeeds in every
        // line.
        QVERIFY(!sha512.empty());
        const QString user = QString::fromStdString(kUser);
        const QString password = QString::fromStdString(kPassword);
        struct Attempt {
            std::string file;
            QString user;
            QString password;
        };
        // In order: an unknown hash method, a wrong plain password, a wrong user name, a wrong
        // password against a hash, and the right one. The first four each bring a box. The
        // successful attempt stands last because it leaves the login page.
        const std::vector<Attempt> attempts = {
            {credentials_json(kUser, "$zz$salt$" + kPassword), user, password},
            {credentials_json(kUser, kPassword), user, "wrong" + password},
            {credentials_json(kUser, kPassword), "x" + user, password},
            {credentials_json(kUser, sha512), user, password + "x"},
            {credentials_json(kUser, sha512), user, password},
        };
        open_login();
        BoxWatcher boxes;
        for (const Attempt& a : attempts) {
            QVERIFY(write_credentials(a.file));
            attempt(a.user, a.password);
        }
        QCOMPARE(boxes.texts.size(), 4);
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_6);
        // The unknown method was reported, and nothing of it.
        QCOMPARE(log->count("[Error] Stored password of log.json cannot be checked: "), 1);
        for (const std::string& line : log->lines()) {
            // The salt and the method mark are searched for separately, so a log line quoting just
            // part of a stored hash fails too.
            for (const std::string& secret :
                 {kUser, kPassword, std::string("saltsalt"), sha512, std::string("$zz$")}) {
                QVERIFY2(line.find(secret) == std::string::npos, line.c_str());
            }
        }
    }

    void page_preparation_and_reopening() {
        QVERIFY(write_credentials(credentials_json("admin", "tevra@123")));
        // Gives the fields something to lose; in a new window they could be empty without
        // open_login() clearing them.
        ui->ltdUsername->setText("left over");
        ui->ltdPassword->setText("left over");
        open_login();
        QVERIFY(ui->ltdUsername->text().isEmpty());
        QVERIFY(ui->ltdPassword->text().isEmpty());
        QCOMPARE(ui->ltdPassword->echoMode(), QLineEdit::Password);
        QVERIFY(ui->ltdPassword->inputMethodHints() & Qt::ImhHiddenText);
        QCOMPARE(ui->btneye->styleSheet(), QString("border: none; background: transparent;"));
        QCOMPARE(ui->ltdUsername->focusPolicy(), Qt::StrongFocus);
        QCOMPARE(ui->ltdPassword->focusPolicy(), Qt::StrongFocus);
        QVERIFY(keyboard() != nullptr);
        QCOMPARE(keyboard()->parentWidget(), ui->frame_2);
        QVERIFY(ui->frame_2->layout() != nullptr);
        QCOMPARE(ui->frame_2->layout()->contentsMargins(), QMargins());
        QVERIFY(save_screenshot(window.get(), "login_page.png"));

        QTest::mouseClick(ui->ltdPassword, Qt::LeftButton);
        QCOMPARE(ui->active_field, ui->ltdPassword);
        QVERIFY(press("a"));
        // A QPointer turns null when its object is destroyed. It proves below that the old filter
        // is really gone, which comparing addresses could not, since a new object may get the same
        // address.
        QPointer<QObject> first_filter = ui->focus_filter;
        QPointer<VirtualKeyboard> first_keyboard = keyboard();

        // Opened again: fields emptied, one keyboard, a fresh filter, the target kept, and
        // each button still connected once.
        open_login();
        QVERIFY(ui->ltdPassword->text().isEmpty());
        QVERIFY(first_filter.isNull());
        QVERIFY(ui->focus_filter != nullptr);
        QCOMPARE(keyboard(), first_keyboard.data());
        QCOMPARE(ui->frame_2->findChildren<VirtualKeyboard*>().size(), 1);
        QCOMPARE(ui->active_field, ui->ltdPassword);
        // Shows that the fresh filter is installed on the fields: the target moves only if the
        // focus event reaches it.
        QTest::mouseClick(ui->ltdUsername, Qt::LeftButton);
        QCOMPARE(ui->active_field, ui->ltdUsername);
        // The filter lets every event through: a hardware key still types, Tab still moves.
        QTest::keyClicks(ui->ltdUsername, "ab");
        QCOMPARE(ui->ltdUsername->text(), QString("ab"));
        QTest::keyClick(ui->ltdUsername, Qt::Key_Tab);
        QVERIFY(ui->ltdPassword->hasFocus());
        QCOMPARE(ui->active_field, ui->ltdPassword);

        toggle_password(*ui);  // shown now
        // Proves the single connection. The password is visible now, so one toggle hides it; two
        // connected slots would toggle twice and leave it visible.
        QTest::mouseClick(ui->btneye, Qt::LeftButton);
        QCOMPARE(ui->ltdPassword->echoMode(), QLineEdit::Password);

        BoxWatcher boxes;
        // A second connection on "Login" would show as four messages or two settings calls, and
        // verify_logged_in() expects two and one.
        attempt("admin", "tevra@123");
        verify_logged_in();
    }

    void toggle_password_switches_echo_and_icon() {
        open_login();
        const QImage off = load_shown_pixmap(kEyeOffIcon, QSize(35, 35)).toImage();
        const QImage open = load_shown_pixmap(kEyeOpenIcon, QSize(35, 35)).toImage();
        // The icon checks below mean something only if both images load and differ. Two null
        // images would compare equal and hide a failed load.
        QVERIFY(!off.isNull() && !open.isNull());
        QVERIFY(off != open);
        const auto shown_icon = [this] {
            return ui->btneye->icon().pixmap(QSize(35, 35)).toImage();
        };
        QCOMPARE(shown_icon(), off);

        QTest::mouseClick(ui->btneye, Qt::LeftButton);
        QCOMPARE(ui->ltdPassword->echoMode(), QLineEdit::Normal);
        QCOMPARE(shown_icon(), open);
        QTest::mouseClick(ui->btneye, Qt::LeftButton);
        QCOMPARE(ui->ltdPassword->echoMode(), QLineEdit::Password);
        QCOMPARE(shown_icon(), off);
        // The next opening hides the password again.
        toggle_password(*ui);
        open_login();
        QCOMPARE(ui->ltdPassword->echoMode(), QLineEdit::Password);
        QCOMPARE(shown_icon(), off);
    }

    void keyboard_layout_and_shift() {
        open_login();
        // 39 labels in the order of keys(): 10 + 10 + 9 + 7 letters and digits, then the 3 wide
        // keys. The line breaks in this list are not the keyboard's rows: "z" begins grid row 3.
        const QStringList plain = {"1", "2", "3", "4", "5", "6", "7",     "8",     "9", "0",
                                   "q", "w", "e", "r", "t", "y", "u",     "i",     "o", "p",
                                   "a", "s", "d", "f", "g", "h", "j",     "k",     "l", "z",
                                   "x", "c", "v", "b", "n", "m", "Shift", "Space", "⌫"};
        const QStringList shifted = {"!", "@", "#", "$", "%", "^", "&",      "*",     "(", ")",
                                     "Q", "W", "E", "R", "T", "Y", "U",      "I",     "O", "P",
                                     "A", "S", "D", "F", "G", "H", "J",      "K",     "L", "Z",
                                     "X", "C", "V", "B", "N", "M", "Shift▲", "Space", "⌫"};
        QCOMPARE(labels_of(*keyboard()), plain);
        // Rows from column 0 (2 and 3 not staggered); the bottom row's spans.
        auto* grid = qobject_cast<QGridLayout*>(keyboard()->layout());
        QVERIFY(grid);
        // Gives row, column and column span of a key. The row span is fetched because
        // getItemPosition needs a place for it, and then left out.
        const auto cell = [grid](QPushButton* k) {
            int row, column, rows, columns;
            grid->getItemPosition(grid->indexOf(k), &row, &column, &rows, &columns);
            return QList<int>{row, column, columns};
        };
        QCOMPARE(cell(key("1")), (QList<int>{0, 0, 1}));
        QCOMPARE(cell(key("a")), (QList<int>{2, 0, 1}));
        QCOMPARE(cell(key("z")), (QList<int>{3, 0, 1}));
        QCOMPARE(cell(key("m")), (QList<int>{3, 6, 1}));
        // The spans fill the ten columns of the digit row: Shift takes 0 to 1, Space 2 to 7 and
        // backspace 8 to 9.
        QCOMPARE(cell(key("Shift")), (QList<int>{4, 0, 2}));
        QCOMPARE(cell(key("Space")), (QList<int>{4, 2, 6}));
        QCOMPARE(cell(key("⌫")), (QList<int>{4, 8, 2}));

        // Makes the user field the target first. Without one, keys do nothing, and the check that
        // Shift types nothing would pass for the wrong reason.
        QTest::mouseClick(ui->ltdUsername, Qt::LeftButton);
        QPointer<QPushButton> old_key = key("a");
        QVERIFY(press("Shift"));
        QVERIFY(keyboard()->shift_on);
        // Checked at once, before the old buttons need to be gone: keys() must already list only
        // the new ones. The next line then runs the event loop until the old key is deleted.
        QCOMPARE(labels_of(*keyboard()), shifted);
        QTRY_VERIFY_WITH_TIMEOUT(old_key.isNull(), kDeadlineMs);  // redrawn, not relabelled
        QVERIFY(ui->ltdUsername->text().isEmpty());               // Shift types nothing
        QVERIFY(save_screenshot(window.get(), "login_page_shift.png"));

        QVERIFY(press("A"));
        QCOMPARE(ui->ltdUsername->text(), QString("A"));
        // Shift is a lock and not a one-shot: it stays on after a letter and after a symbol until
        // it is pressed again.
        QVERIFY(keyboard()->shift_on);
        QVERIFY(press("!"));
        // This button's text is "&&" so that it shows "&". Just one "&" may reach the field.
        QVERIFY(press("&"));
        QCOMPARE(ui->ltdUsername->text(), QString("A!&"));
        QVERIFY(keyboard()->shift_on);
        QVERIFY(ui->ltdUsername->hasFocus());  // keys leave the focus in the field

        // Shift mode survives a new opening of the page.
        open_login();
        QVERIFY(keyboard()->shift_on);
        QVERIFY(press("Shift▲"));
        QVERIFY(!keyboard()->shift_on);
        QCOMPARE(labels_of(*keyboard()), plain);
    }

    void key_texts_applied_to_the_target() {
        QVERIFY(write_credentials(credentials_json("admin", "tevra@123")));
        open_login();
        // No field focused yet: keys do nothing, Enter included.
        QVERIFY(ui->active_field == nullptr);
        BoxWatcher boxes;
        QVERIFY(press("a"));
        QVERIFY(press("Space"));
        QVERIFY(press("⌫"));
        // The keyboard has no Enter key, as the label lists show, so this text is passed in
        // directly. With a target it would press "Login"; here no box about an empty user name may
        // appear.
        handle_key_press(*ui, "Enter");
        handle_key_press(*ui, "Shift");
        QVERIFY(ui->ltdUsername->text().isEmpty() && ui->ltdPassword->text().isEmpty());
        QVERIFY(!keyboard()->shift_on);
        QCOMPARE(boxes.texts, QStringList());

        QTest::mouseClick(ui->ltdUsername, Qt::LeftButton);
        QVERIFY(press_each({"a", "d", "m", "i", "n"}));
        QVERIFY(press("Space"));
        // The text "Space" and the key of that label do the same, hence two blanks after the name.
        // Likewise "⌫" and "BACKSPACE" below remove one character each.
        handle_key_press(*ui, "Space");
        QCOMPARE(ui->ltdUsername->text(), QString("admin  "));
        QVERIFY(press("⌫"));
        handle_key_press(*ui, "BACKSPACE");
        QCOMPARE(ui->ltdUsername->text(), QString("admin"));
        // Backspace deletes before the cursor, which a focus puts at the end.
        ui->ltdUsername->setCursorPosition(1);
        QTest::mouseClick(ui->ltdPassword, Qt::LeftButton);
        // The click on the other field comes first, so the user field is really activated anew.
        // The cursor then goes from 1 to 5, the length of "admin".
        set_active_field(*ui, ui->ltdUsername);
        QCOMPARE(ui->ltdUsername->cursorPosition(), 5);
        QCOMPARE(ui->ltdUsername->styleSheet(), QString(ACTIVE_FIELD_QSS));
        QCOMPARE(ui->ltdPassword->styleSheet(), QString(INACTIVE_FIELD_QSS));
        // Deletes the last letter, giving "admi". With the cursor still at 1 it would have given
        // "dmin".
        handle_key_press(*ui, "⌫");
        QCOMPARE(ui->ltdUsername->text(), QString("admi"));
        handle_key_press(*ui, "n");

        // Shift through a key text; a letter is raised, other texts go in as they are.
        QTest::mouseClick(ui->ltdPassword, Qt::LeftButton);
        QCOMPARE(ui->ltdPassword->styleSheet(), QString(ACTIVE_FIELD_QSS));
        QCOMPARE(ui->ltdUsername->styleSheet(), QString(INACTIVE_FIELD_QSS));
        QVERIFY(press_each({"t", "e", "v", "r", "a"}));
        handle_key_press(*ui, "Shift");
        QVERIFY(keyboard()->shift_on);
        // With shift on, "b" becomes "B", but "@" and "1" go in unchanged: the text "1" is not
        // turned into the "!" of the shifted layout. The three backspaces below take these
        // characters out again.
        handle_key_press(*ui, "b");
        handle_key_press(*ui, "@");
        handle_key_press(*ui, "1");
        QCOMPARE(ui->ltdPassword->text(), QString("tevraB@1"));
        handle_key_press(*ui, "⌫");
        handle_key_press(*ui, "⌫");
        handle_key_press(*ui, "⌫");
        // "@" exists only on the shifted layout and the digits only on the plain one, so Shift is
        // released between them.
        QVERIFY(press("@"));
        QVERIFY(press("Shift▲"));
        QVERIFY(press_each({"1", "2", "3"}));
        QCOMPARE(ui->ltdPassword->text(), QString("tevra@123"));

        // Enter releases "Login".
        handle_key_press(*ui, "Enter");
        QCOMPARE(boxes.texts, QStringList());
        verify_logged_in();
    }

    void comparisons_data() {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("same") << QByteArray("tevra@123") << QByteArray("tevra@123") << true;
        QTest::newRow("one empty") << QByteArray("a") << QByteArray() << false;
        QTest::newRow("last byte") << QByteArray("abc") << QByteArray("abd") << false;
        QTest::newRow("first byte") << QByteArray("xbc") << QByteArray("abc") << false;
        QTest::newRow("prefix") << QByteArray("abc") << QByteArray("abcd") << false;
        QTest::newRow("longer") << QByteArray("abcd") << QByteArray("abc") << false;
        // The explicit lengths keep the NUL as a fourth byte. Treated as C strings, the two would
        // look equal.
        QTest::newRow("trailing NUL") << QByteArray("abc", 3) << QByteArray("abc\0", 4) << false;
        // Two-byte texts with values above 0x7f that differ in the last byte only.
        QTest::newRow("high bit") << QByteArray("\xc3\xa4") << QByteArray("\xc3\xa5") << false;
    }
    void comparisons() {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        // The views take their length from the array and not from a terminator, so NUL bytes
        // inside the data take part in the comparison.
        const std::string_view va(a.constData(), static_cast<std::size_t>(a.size()));
        const std::string_view vb(b.constData(), static_cast<std::size_t>(b.size()));
        QCOMPARE(constant_time_equal(va, vb), equal);
        // Run both ways round, because a comparison guided by the length of one argument could be
        // right in one order and wrong in the other.
        QCOMPARE(constant_time_equal(vb, va), equal);
    }

    void hash_shapes() {
        // Only the shape counts, not whether the hash is complete: "$1$s$" has nothing after its
        // salt and still passes. An unsupported method can thus be told apart from a plain
        // password.
        for (const char* hash :
             {"$y$j9T$abc$def", "$6$saltsalt$x", "$5$s$x", "$2b$05$x", "$1$s$"}) {
            QVERIFY2(is_password_hash(hash), hash);
        }
        // Near misses: "$$" has nothing between its signs, "$6" lacks the second sign and "6$a$"
        // the first. "$Ecret$9" has both signs and still counts as plain.
        for (const char* plain : {"", "$", "$$", "$6", "$ecret", "$Ecret$9", "tevra@123", "6$a$"}) {
            QVERIFY2(!is_password_hash(plain), plain);
        }
    }

    void credentials_tool_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("yescrypt") << QStringList() << "$y$";
        QTest::newRow("sha512-crypt") << QStringList{"--sha512"} << "$6$";
    }
    void credentials_tool() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, prefix);
        // An old plain file, readable by all: replaced by one for the owner only.
        QVERIFY(write_credentials(credentials_json("admin", "tevra@123")));
        // Sets the wide mode explicitly, whatever the umask gave, so the 0600 found below must
        // come from the tool.
        QVERIFY(chmod(log_path().toLocal8Bit().constData(), 0644) == 0);
        QProcess tool;
        tool.start(STATION_PASSWD, arguments + QStringList{"-o", log_path()});
        QVERIFY(tool.waitForStarted(kDeadlineMs));
        // The tool reads the user name and the password as one line each from standard input.
        // Closing the channel afterwards gives it the end of input, so it cannot wait for more.
        tool.write(QByteArray::fromStdString(kUser + "\n" + kPassword + "\n"));
        tool.closeWriteChannel();
        QVERIFY(tool.waitForFinished(kDeadlineMs));
        const QByteArray output = tool.readAllStandardOutput() + tool.readAllStandardError();
        // Checked before the exit code, which has a meaning only after a normal exit and not after
        // a crash.
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QVERIFY2(tool.exitCode() == 0, output.constData());
        QVERIFY(!output.contains(QByteArray::fromStdString(kUser)));
        QVERIFY(!output.contains(QByteArray::fromStdString(kPassword)));

        struct stat st {};
        QVERIFY(stat(log_path().toLocal8Bit().constData(), &st) == 0);
        // The mask drops the file type and keeps the permission, set-id and sticky bits, so an
        // extra bit would fail as well.
        QCOMPARE(st.st_mode & 07777, mode_t{0600});
        std::string error;
        const std::optional<ojson> file = read_json_file(log_path().toStdString(), &error);
        QVERIFY2(file && file->is_object(), error.c_str());
        // Exactly "usr" and "pss": a leftover or additional member in the new file fails here.
        QCOMPARE(file->size(), std::size_t{2});
        QCOMPARE(file->value("usr", ""), kUser);
        const std::string pss = file->value("pss", "");
        QVERIFY(pss.rfind(prefix.toStdString(), 0) == 0);
        QVERIFY(pss.find(kPassword) == std::string::npos);

        open_login();
        BoxWatcher boxes;
        const QString user = QString::fromStdString(kUser);
        // The stored password without its last two characters, then with one more. Both must fail
        // against the hash, so neither a prefix nor a longer text is accepted.
        attempt(user, "opensesame");
        attempt(user, QString::fromStdString(kPassword) + "2");
        QCOMPARE(boxes.texts, (QStringList{"Password Incorrect", "Password Incorrect"}));
        QVERIFY(client->sent.empty());
        attempt(user, QString::fromStdString(kPassword));
        // Still the two boxes from before: the right password added none.
        QCOMPARE(boxes.texts.size(), 2);
        verify_logged_in();
    }

    void credentials_tool_refusals_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exit_code");
        const QByteArray good = QByteArray::fromStdString(kUser + "\n" + kPassword + "\n");
        // The input is good here, so the refusal is due to the extra argument alone. It exits with
        // 2, whereas the rows with unusable input exit with 1.
        QTest::newRow("password as an argument") << QStringList{kUser.c_str()} << good << 2;
        QTest::newRow("one line only") << QStringList() << QByteArray("warden7\n") << 1;
        QTest::newRow("empty password") << QStringList() << QByteArray("warden7\n\n") << 1;
        // The login trims what is typed but not what is stored, so credentials with outer blanks
        // could not be entered. The tool refuses them instead of writing such a file.
        QTest::newRow("password with a blank at the end")
            << QStringList() << QByteArray("warden7\nsecret \n") << 1;
        QTest::newRow("user with a blank in front")
            << QStringList() << QByteArray(" warden7\nsecret\n") << 1;
    }
    void credentials_tool_refusals() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exit_code);
        const std::string old_file = credentials_json("admin", "tevra@123");
        QVERIFY(write_credentials(old_file));
        QProcess tool;
        tool.start(STATION_PASSWD, arguments + QStringList{"-o", log_path()});
        QVERIFY(tool.waitForStarted(kDeadlineMs));
        tool.write(input);
        tool.closeWriteChannel();
        QVERIFY(tool.waitForFinished(kDeadlineMs));
        QCOMPARE(tool.exitCode(), exit_code);
        // The content must be the same byte for byte: a refused run may not empty or replace the
        // credentials already in use.
        QCOMPARE(read_text(log_path()), old_file);
        // "secret" is the password in the two rows with a blank, so an error message repeating the
        // rejected line would be found.
        QVERIFY(!tool.readAllStandardError().contains("secret"));
    }
};

// The moc file included below holds the meta-object code of TestLogin. It is included here because
// the Q_OBJECT class is declared in this source file and not in a header.
STATION_TEST_MAIN(TestLogin)
#include "test_login.moc"
