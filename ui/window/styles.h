// Every style sheet of the front end, in one place. The window, the pages and the
// overlays take their looks from here by name.
#pragma once

// Sidebar list (re-applied by the settings page when it opens).
inline constexpr char SIDEBAR_QSS[] = R"(
QListWidget {
    background: #EDEDED;
    border: 2px solid #B0B6B6;
    border-radius: 6px;
    padding: 6px;
    outline: 0;
}
QListWidget::item {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #FFFFFF, stop:0.4 #E8ECEC, stop:1 #C7CDCD);
    border: 2px solid #B0B6B6;
    border-top-color: #FFFFFF;
    border-left-color: #FFFFFF;
    border-bottom-color: #7A8181;
    border-right-color: #7A8181;
    color: #202020;
    font-size: 13px;
    font-weight: bold;
    padding: 10px 12px;
    margin: 4px;
    border-radius: 4px;
}
QListWidget::item:hover {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #F9FCFC, stop:0.4 #EEF2F2, stop:1 #D0D7D7);
    border: 2px solid #A6AEAE;
    border-top-color: #F8FDFD;
    border-left-color: #F8FDFD;
    border-bottom-color: #6A7070;
    border-right-color: #6A7070;
}
QListWidget::item:selected {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #62F9F9, stop:0.5 #41CACA, stop:1 #2FA3A3);
    color: white;
    border: 2px solid #2FA3A3;
    border-top-color: #1D7D7D;
    border-left-color: #1D7D7D;
    border-bottom-color: #8EFDFD;
    border-right-color: #8EFDFD;
}
QListWidget::icon {
    margin-right: 8px;
}
)";

// Page stack: panel background and border.
inline constexpr char STACK_QSS[] = R"(
QStackedWidget#stackedWidget {
    background-color: #D9DEDE;
    border: 2px solid #B0B6B6;
    border-radius: 8px;
    padding: 1px;
}
)";

// ECU indicator: red while no ECU answers, green while one does.
inline constexpr char NoECU[] = R"(
QPushButton {
    color: white;
    font-weight: bold;
    font-size: 14px;
    border-radius: 15px;
    padding: 8px 16px;
    border: 2px solid #ff9999;
    background: qlineargradient(x1:0, y1:1, x2:0, y2:0,
        stop:0 #e06666, stop:0.5 #ff6666, stop:1 #ff9999);
}
QPushButton:hover {
    background: qlineargradient(x1:0, y1:1, x2:0, y2:0,
        stop:0 #eb7a7a, stop:0.5 #ff8080, stop:1 #ffb3b3);
}
QPushButton:pressed {
    background: qlineargradient(x1:0, y1:1, x2:0, y2:0,
        stop:0 #cc5252, stop:0.5 #e06666, stop:1 #ff8080);
    padding-left: 10px;
    padding-top: 10px;
}
)";

inline constexpr char onECU[] = R"(
QPushButton {
    color: black;
    font-weight: bold;
    font-size: 14px;
    border-radius: 15px;
    padding: 8px 16px;
    border: 2px solid #99ff99;
    background: qlineargradient(x1:0, y1:1, x2:0, y2:0,
        stop:0 #66cc66, stop:0.5 #99e699, stop:1 #ccffcc);
}
QPushButton:hover {
    background: qlineargradient(x1:0, y1:1, x2:0, y2:0,
        stop:0 #4db84d, stop:0.5 #80e680, stop:1 #b3ffb3);
}
QPushButton:pressed {
    background: qlineargradient(x1:0, y1:1, x2:0, y2:0,
        stop:0 #339933, stop:0.5 #66cc66, stop:1 #99ff99);
    padding-left: 10px;
    padding-top: 10px;
}
)";

// Settings button: an invisible button that shows only its logo.
inline constexpr char SETTING_BTN_QSS[] = R"(
QPushButton, QPushButton:hover, QPushButton:pressed, QPushButton:disabled {
    background: transparent;
    border: none;
    color: transparent;
}
)";

// Login page: labels, line edits and push buttons of the page.
inline constexpr char LOGIN_PAGE_QSS[] = R"(
QLabel {
    color: black;
    font-size: 16px;
    font-weight: 500;
    background: transparent;
}
QLineEdit {
    background-color: rgba(255, 255, 255, 0.9);
    border: 2px solid transparent;
    border-radius: 8px;
    padding: 6px 10px;
    font-size: 14px;
    color: #2c3e50;
}
QLineEdit:focus {
    border: 2px solid #2980b9;
    background-color: white;
}
QPushButton {
    background-color: #2980b9;
    color: white;
    font-size: 14px;
    font-weight: bold;
    border-radius: 8px;
    padding: 8px 15px;
}
QPushButton:hover {
    background-color: #3498db;
}
QPushButton:pressed {
    background-color: #1f5f8b;
}
)";

// "Login" button (teal).
inline constexpr char BTN_LOGIN_QSS[] = R"(
QPushButton {
    color: white;
    font-weight: bold;
    font-size: 11px;
    border: 1px solid #006666;
    border-radius: 6px;
    padding: 5px 12px;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #33b3b3, stop:0.5 #009999, stop:1 #006666);
}
QPushButton:hover {
    border: 1px solid #009999;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #4dd2d2, stop:0.5 #00b3b3, stop:1 #008080);
}
QPushButton:pressed {
    border: 1px solid #004c4c;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #008080, stop:0.5 #006666, stop:1 #004c4c);
    padding-left: 7px;
    padding-top: 7px;
}
)";

// Show/hide button of the password field: the icon only.
inline constexpr char EYE_BUTTON_QSS[] = "border: none; background: transparent;";

// The keyboard's frame on the login page: no panel of its own.
inline constexpr char KEYBOARD_FRAME_QSS[] = R"(
QFrame#frame_2 {
    background: transparent;
    border: none;
}
)";

// The login field the on-screen keyboard types into, and the other one.
inline constexpr char ACTIVE_FIELD_QSS[] = R"(
border: 2px solid #00cccc;
border-radius: 6px;
padding: 4px;
selection-background-color: #00cccc;
)";
inline constexpr char INACTIVE_FIELD_QSS[] = R"(
border: 1px solid gray;
border-radius: 6px;
padding: 4px;
)";

// A key of the on-screen keyboard.
inline constexpr char KEYBOARD_KEY_QSS[] = R"(
QPushButton {
    background-color: #848484;
    border: 1px solid #cccccc;
    border-radius: 8px;
    padding: 10px 14px;
    font-size: 20px;
    font-weight: 500;
    min-width: 35px;
    min-height: 35px;
}
QPushButton:pressed {
    background-color: #b0b0b0;
}
)";

// "Save" button of the settings page (teal, larger).
inline constexpr char BTN_SAVE_QSS[] = R"(
QPushButton {
    color: white;
    font-weight: bold;
    font-size: 12px;
    border: 1px solid #006666;
    border-radius: 7px;
    padding: 8px 17px;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #33b3b3, stop:0.5 #009999, stop:1 #006666);
}
QPushButton:hover {
    border: 1px solid #009999;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #4dd2d2, stop:0.5 #00b3b3, stop:1 #008080);
}
QPushButton:pressed {
    border: 1px solid #004c4c;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #008080, stop:0.5 #006666, stop:1 #004c4c);
    padding-left: 10px;
    padding-top: 10px;
}
)";

// "Reload" button of the settings page (amber).
inline constexpr char BTN_RELOAD_QSS[] = R"(
QPushButton {
    color: black;
    font-weight: bold;
    font-size: 12px;
    border: 1px solid #d4a017;
    border-radius: 7px;
    padding: 8px 14px;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #ffeb99, stop:0.5 #ffd54f, stop:1 #ffb300);
}
QPushButton:hover {
    border: 1px solid #ffb300;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #fff3b0, stop:0.5 #ffe082, stop:1 #ffca28);
}
QPushButton:pressed {
    border: 1px solid #e6a700;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
        stop:0 #ffca28, stop:0.5 #ffb300, stop:1 #e6a700);
    padding-left: 10px;
    padding-top: 10px;
}
)";

// Scroll area of the settings page's right-hand column.
inline constexpr char SETTINGS_SCROLL_QSS[] = R"(
QScrollArea {
    border: none;
    background: transparent;
}
QScrollArea > QWidget > QWidget#scroll_settings_tables {
    background: transparent;
}
QScrollBar:vertical {
    background: #D9DEDE;
    width: 8px;
    margin: 0px;
}
QScrollBar::handle:vertical {
    background: #009999;
    border-radius: 4px;
    min-height: 20px;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
    border: none;
    background: none;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: none;
}
QScrollBar:horizontal {
    height: 0px;
}
)";

// The three settings tables on the right: no visible scroll bars.
inline constexpr char SETTINGS_TABLE_QSS[] = R"(
QScrollBar:vertical {
    width: 0px;
}
QScrollBar:horizontal {
    height: 0px;
}
)";

// Horizontal header sections of the four settings tables.
inline constexpr char headerColor[] = R"(
QHeaderView::section {
    background-color: rgba(0, 51, 102, 0.9);
    color: white;
    font-weight: bold;
    border: 1px solid rgba(0, 51, 102, 1);
    border-radius: 4px;
    padding: 4px;
}
)";

// Tick boxes of the DTC and home settings tables.
inline constexpr char DTC_TICK_QSS[] = R"(
QCheckBox::indicator {
    width: 35px;
    height: 22px;
}
)";
inline constexpr char HOME_TICK_QSS[] = R"(
QCheckBox::indicator {
    width: 40px;
    height: 30px;
}
)";

// DTC page buttons and "Check Update": white bold 14 px text on a teal vertical gradient.
inline constexpr char btnstyle[] = R"(
QPushButton {
    color: white;
    font-weight: bold;
    font-size: 14px;
    border: 1px solid #006666;
    border-radius: 8px;
    padding: 8px 16px;
    background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1,
        stop: 0 #33b3b3, stop: 0.5 #009999, stop: 1 #006666);
}
QPushButton:hover {
    border: 1px solid #009999;
    background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1,
        stop: 0 #4dd2d2, stop: 0.5 #00b3b3, stop: 1 #008080);
}
QPushButton:pressed {
    border: 1px solid #004c4c;
    padding-left: 10px;
    padding-top: 10px;
    background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1,
        stop: 0 #008080, stop: 0.5 #006666, stop: 1 #004c4c);
}
)";

// Home and live tiles: a pale glass panel with a cyan edge.
inline constexpr char TILE_STYLE[] = R"(
QFrame {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1,
        stop: 0 rgba(255, 255, 255, 0.35),
        stop: 0.5 rgba(98, 249, 249, 0.25),
        stop: 1 rgba(47, 163, 163, 0.15));
    border-radius: 12px;
    border: 3px solid rgba(98, 249, 249, 0.2);
}
)";

// DTC tiles: the same panel, alpha given as 0 to 255.
inline constexpr char FRAME_STYLE[] = R"(
QFrame {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1,
        stop: 0 rgba(255, 255, 255, 90),
        stop: 0.5 rgba(98, 249, 249, 64),
        stop: 1 rgba(47, 163, 163, 38));
    border-radius: 12px;
    border: 3px solid rgba(98, 249, 249, 51);
}
)";

// Busy overlays laid over a page (boot, settings, DTC): size and a fully transparent
// background, so the page stays visible around the spinner.
inline constexpr int kPageOverlayWidth = 881;
inline constexpr int kPageOverlayHeight = 600;
inline constexpr char kPageOverlayBackground[] = "rgba(26, 95, 199, 0)";
