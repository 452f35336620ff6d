#pragma once

// The login gate in front of the settings page: the login page (page_7) with its two
// fields, the show/hide button, the "Login" button and the on-screen keyboard in frame_2.
// The credentials file is read at every attempt; nothing of a typed or stored credential
// is ever logged. Everything here runs on the GUI thread.

#include <QObject>
#include <QString>
#include <functional>
#include <string>

class MqttPublisher;
class QEvent;
class QLineEdit;
class QWidget;
class Ui_Form;

// Working-directory files of the show/hide button.
inline constexpr char kEyeOpenIcon[] = "eye_open.png";
inline constexpr char kEyeOffIcon[] = "eye_off.png";

// Prepares the settings page after a login (the shell: setup_settings_page with the
// configuration path and the client). False keeps the login page current.
using OpenSettings = std::function<bool()>;

// Makes a login field the keyboard's target when it gets the focus; consumes nothing.
class FocusFilter : public QObject {
    Q_OBJECT
public:
    explicit FocusFilter(Ui_Form& ui, QObject* parent = nullptr);
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    Ui_Form& ui;
};

// Prepares the login page at every opening: empties both fields, hides the password,
// creates the keyboard (first opening only), installs a fresh FocusFilter (owned by
// parent, or by page_7 when it is null) and connects the show/hide and "Login" buttons
// once per run. The "Login" connection keeps the log_path, client and open_settings of the
// first call.
void validateLogin(Ui_Form& ui, const std::string& log_path, MqttPublisher& client, QWidget* parent,
                   OpenSettings open_settings);

// "Login" released: checks the typed credentials against log_path. Success publishes
// {"TYP": 1, "CMD": 3} and {"TYP": 1, "CMD": 11} on the command topic, then runs
// open_settings (when set) and makes page_6 current unless it returned false. Wrong or
// empty input shows a warning box on the page stack. A credentials file that cannot be used
// (missing, no regular file, empty, too large, not a JSON object, no "usr" and "pss", a hash
// that cannot be checked) shows a box of its own, saying the credentials cannot be checked,
// and logs the reason, never the content.
void onlogbtnclicked(Ui_Form& ui, const std::string& log_path, MqttPublisher& client,
                     const OpenSettings& open_settings);

// Switches the password between hidden and shown, with the matching eye icon.
void toggle_password(Ui_Form& ui);

// Makes widget (one of the two fields) the keyboard's target: focus, cursor at the end,
// highlighted; the other field plain.
void set_active_field(Ui_Form& ui, QLineEdit* widget);

// Applies one key text of the keyboard to the target field (nothing without one).
void handle_key_press(Ui_Form& ui, const QString& key);
