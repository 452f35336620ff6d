#include "ui/settings/login.h"

#include <QEvent>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSize>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/json_text.h"
#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/settings/credentials.h"
#include "ui/settings/keyboard_widget.h"
#include "ui/window/icons.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"

namespace {

constexpr QSize kEyeIconSize(35, 35);

QIcon eye_icon(const char* file) {
    return QIcon(load_shown_pixmap(QString::fromLatin1(file), kEyeIconSize));
}

// Python's str.isalpha: not empty and letters only.
bool is_alphabetic(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (!c.isLetter()) {
            return false;
        }
    }
    return true;
}

std::string_view bytes_of(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

VirtualKeyboard* keyboard_of(const Ui_Form& ui) {
    return qobject_cast<VirtualKeyboard*>(ui.virtual_keyboard);
}

// Shown instead of a verdict when log.json cannot be used: no typed text can be checked.
constexpr char kCredentialsUnusable[] = "Credentials cannot be checked.\nPlease contact service.";

void warn(Ui_Form& ui, const char* text) {
    QMessageBox::warning(ui.stackedWidget, QStringLiteral("Error"), QString::fromLatin1(text));
}

}  // namespace

FocusFilter::FocusFilter(Ui_Form& ui, QObject* parent) : QObject(parent), ui(ui) {}

bool FocusFilter::eventFilter(QObject* obj, QEvent* event) {
    if (event->type() == QEvent::FocusIn && (obj == ui.ltdUsername || obj == ui.ltdPassword)) {
        set_active_field(ui, static_cast<QLineEdit*>(obj));
    }
    return QObject::eventFilter(obj, event);
}

void validateLogin(Ui_Form& ui, const std::string& log_path, MqttPublisher& client, QWidget* parent,
                   OpenSettings open_settings) {
    ui.ltdUsername->clear();
    ui.ltdPassword->clear();

    ui.btneye->setIcon(eye_icon(kEyeOffIcon));
    ui.btneye->setStyleSheet(EYE_BUTTON_QSS);
    ui.frame_2->setStyleSheet(KEYBOARD_FRAME_QSS);

    ui.ltdPassword->setEchoMode(QLineEdit::Password);
    ui.ltdPassword->setInputMethodHints(Qt::ImhHiddenText);

    if (ui.virtual_keyboard == nullptr) {
        auto* keyboard = new VirtualKeyboard(ui.frame_2);
        auto* layout = new QVBoxLayout(ui.frame_2);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(keyboard);
        keyboard->show();
        QObject::connect(keyboard, &VirtualKeyboard::keyPressed, keyboard,
                         [&ui](const QString& key) { handle_key_press(ui, key); });
        ui.virtual_keyboard = keyboard;
    }

    if (!ui._eye_connected) {
        QObject::connect(ui.btneye, &QPushButton::clicked, ui.btneye,
                         [&ui] { toggle_password(ui); });
        ui._eye_connected = true;
    }

    QLineEdit* fields[] = {ui.ltdUsername, ui.ltdPassword};
    if (ui.focus_filter != nullptr) {
        for (QLineEdit* field : fields) {
            field->removeEventFilter(ui.focus_filter);
        }
        delete ui.focus_filter;
    }
    ui.focus_filter = new FocusFilter(ui, parent != nullptr ? parent : ui.page_7);
    for (QLineEdit* field : fields) {
        field->installEventFilter(ui.focus_filter);
        field->setFocusPolicy(Qt::StrongFocus);
    }

    if (!ui._onlogin) {
        QObject::connect(ui.btnlogin, &QPushButton::released, ui.btnlogin,
                         [&ui, log_path, &client, open_settings = std::move(open_settings)] {
                             onlogbtnclicked(ui, log_path, client, open_settings);
                         });
        ui._onlogin = true;
    }
}

void onlogbtnclicked(Ui_Form& ui, const std::string& log_path, MqttPublisher& client,
                     const OpenSettings& open_settings) {
    std::string error;
    const std::optional<StoredCredentials> stored = load_credentials(log_path, &error);
    if (!stored) {
        log_line("[Error] Failed to load log.json: " + error);
        warn(ui, kCredentialsUnusable);
        return;
    }

    const QString typed_user = ui.ltdUsername->text().trimmed();
    const QString typed_password = ui.ltdPassword->text().trimmed();
    if (typed_user.isEmpty()) {
        warn(ui, "Enter Username");
        return;
    }
    if (typed_password.isEmpty()) {
        warn(ui, "Enter Password");
        return;
    }

    // Both checks always run, so the time taken does not tell whether the user name was
    // right.
    const QByteArray user_bytes = typed_user.toUtf8();
    QByteArray password_bytes = typed_password.toUtf8();
    const bool user_ok = constant_time_equal(bytes_of(user_bytes), stored->user);
    std::string why;
    const bool password_ok = password_matches(bytes_of(password_bytes), stored->password, &why);
    explicit_bzero(password_bytes.data(), static_cast<std::size_t>(password_bytes.size()));
    if (!why.empty()) {
        // A hash that libcrypt cannot check: no typed password can ever pass.
        log_line("[Error] Stored password of log.json cannot be checked: " + why);
        warn(ui, kCredentialsUnusable);
        return;
    }

    if (user_ok && password_ok) {
        publish_json(client, kTopicUiToApp, {{"TYP", 1}, {"CMD", 3}});
        publish_json(client, kTopicUiToApp, {{"TYP", 1}, {"CMD", 11}});
        if (!open_settings || open_settings()) {
            ui.stackedWidget->setCurrentWidget(ui.page_6);
        }
        return;
    }
    warn(ui, user_ok ? "Password Incorrect" : "Username Incorrect");
}

void toggle_password(Ui_Form& ui) {
    if (ui.ltdPassword->echoMode() == QLineEdit::Password) {
        ui.ltdPassword->setEchoMode(QLineEdit::Normal);
        ui.btneye->setIcon(eye_icon(kEyeOpenIcon));
    } else {
        ui.ltdPassword->setEchoMode(QLineEdit::Password);
        ui.btneye->setIcon(eye_icon(kEyeOffIcon));
    }
}

void set_active_field(Ui_Form& ui, QLineEdit* widget) {
    if (widget == nullptr) {
        return;
    }
    ui.active_field = widget;
    widget->setFocus();
    widget->end(false);
    widget->setStyleSheet(ACTIVE_FIELD_QSS);
    QLineEdit* other = widget == ui.ltdUsername ? ui.ltdPassword : ui.ltdUsername;
    other->setStyleSheet(INACTIVE_FIELD_QSS);
}

void handle_key_press(Ui_Form& ui, const QString& key) {
    QLineEdit* field = ui.active_field;
    if (field == nullptr) {
        return;
    }
    if (key == QStringLiteral("Space")) {
        field->insert(QStringLiteral(" "));
    } else if (key == QStringLiteral("⌫") || key == QStringLiteral("BACKSPACE")) {
        field->backspace();
    } else if (key == QStringLiteral("Enter")) {
        ui.btnlogin->click();
    } else if (key.startsWith(QStringLiteral("Shift"))) {
        if (VirtualKeyboard* keyboard = keyboard_of(ui)) {
            keyboard->toggle_shift();
        }
    } else {
        const VirtualKeyboard* keyboard = keyboard_of(ui);
        const bool shift = keyboard != nullptr && keyboard->shift_on;
        field->insert(shift && is_alphabetic(key) ? key.toUpper() : key);
    }
}
