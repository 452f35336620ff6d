// Every style sheet of the front end, in one place. The window, the pages and the
// overlays take their looks from here by name. Looks that several sheets share are
// written once below and filled with each sheet's colours (style_text.h).
#pragma once

#include <string_view>

#include "ui/window/style_text.h"

namespace style_parts {

using style_text::Parts;
using style_text::parts;

// Gradient axes: top to bottom, and bottom to top.
inline constexpr std::string_view kDown = "x1:0, y1:0, x2:0, y2:1";
inline constexpr std::string_view kUp = "x1:0, y1:1, x2:0, y2:0";

// Three stops of a vertical gradient.
struct Stops {
    std::string_view from, middle, to;
};

constexpr auto gradient(std::string_view axis, const Stops& s, std::string_view at = "0.5") {
    return parts("    background: qlineargradient(", axis, ",\n        stop:0 ", s.from,
                 ", stop:", at, " ", s.middle, ", stop:1 ", s.to, ");\n");
}

// A 2 px border, lit from the top left: light top and left edges, dark bottom and right.
constexpr auto bevel(std::string_view border, std::string_view light, std::string_view dark) {
    return parts("    border: 2px solid ", border, ";\n    border-top-color: ", light,
                 ";\n    border-left-color: ", light, ";\n    border-bottom-color: ", dark,
                 ";\n    border-right-color: ", dark, ";\n");
}

// A push button with bold text on a top-to-bottom gradient, a 1 px border, and its own
// gradient and border when hovered and pressed; pressed, its text moves down and right.
struct ButtonLook {
    std::string_view text, font_size, border, radius, padding;
    Stops normal;
    std::string_view hover_border;
    Stops hover;
    std::string_view pressed_border;
    Stops pressed;
    std::string_view pressed_padding;
};

constexpr auto button(const ButtonLook& l) {
    return parts("\nQPushButton {\n    color: ", l.text,
                 ";\n    font-weight: bold;\n    font-size: ", l.font_size,
                 ";\n    border: 1px solid ", l.border, ";\n    border-radius: ", l.radius,
                 ";\n    padding: ", l.padding, ";\n", gradient(kDown, l.normal),
                 "}\nQPushButton:hover {\n    border: 1px solid ", l.hover_border, ";\n",
                 gradient(kDown, l.hover), "}\nQPushButton:pressed {\n    border: 1px solid ",
                 l.pressed_border, ";\n", gradient(kDown, l.pressed),
                 "    padding-left: ", l.pressed_padding, ";\n    padding-top: ", l.pressed_padding,
                 ";\n}\n");
}

// The ECU indicator: a round button drawn from the bottom up, in one colour family.
constexpr auto indicator(std::string_view text, std::string_view border, const Stops& normal,
                         const Stops& hover, const Stops& pressed) {
    return parts("\nQPushButton {\n    color: ", text,
                 ";\n    font-weight: bold;\n    font-size: 14px;\n    border-radius: 15px;\n"
                 "    padding: 8px 16px;\n    border: 2px solid ",
                 border, ";\n", gradient(kUp, normal), "}\nQPushButton:hover {\n",
                 gradient(kUp, hover), "}\nQPushButton:pressed {\n", gradient(kUp, pressed),
                 "    padding-left: 10px;\n    padding-top: 10px;\n}\n");
}

// A pale glass panel with a cyan edge; the alphas as the sheet writes them.
constexpr auto glass_panel(std::string_view white, std::string_view cyan, std::string_view teal,
                           std::string_view edge) {
    return parts(
        "\nQFrame {\n    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1,\n"
        "        stop: 0 rgba(255, 255, 255, ",
        white, "),\n        stop: 0.5 rgba(98, 249, 249, ", cyan,
        "),\n        stop: 1 rgba(47, 163, 163, ", teal,
        "));\n    border-radius: 12px;\n    border: 3px solid rgba(98, 249, 249, ", edge,
        ");\n}\n");
}

constexpr auto tick_box(std::string_view width, std::string_view height) {
    return parts("\nQCheckBox::indicator {\n    width: ", width, ";\n    height: ", height,
                 ";\n}\n");
}

// A horizontal scroll bar of no height.
inline constexpr std::string_view kNoHorizontalBar =
    "QScrollBar:horizontal {\n    height: 0px;\n}\n";

inline constexpr Stops kTeal{"#33b3b3", "#009999", "#006666"};
inline constexpr Stops kTealHover{"#4dd2d2", "#00b3b3", "#008080"};
inline constexpr Stops kTealPressed{"#008080", "#006666", "#004c4c"};

inline constexpr auto kSidebar = parts(
    R"(
QListWidget {
    background: #EDEDED;
    border: 2px solid #B0B6B6;
    border-radius: 6px;
    padding: 6px;
    outline: 0;
}
QListWidget::item {
)",
    gradient(kDown, {"#FFFFFF", "#E8ECEC", "#C7CDCD"}, "0.4"),
    bevel("#B0B6B6", "#FFFFFF", "#7A8181"),
    R"(    color: #202020;
    font-size: 13px;
    font-weight: bold;
    padding: 10px 12px;
    margin: 4px;
    border-radius: 4px;
}
QListWidget::item:hover {
)",
    gradient(kDown, {"#F9FCFC", "#EEF2F2", "#D0D7D7"}, "0.4"),
    bevel("#A6AEAE", "#F8FDFD", "#6A7070"), "}\nQListWidget::item:selected {\n",
    gradient(kDown, {"#62F9F9", "#41CACA", "#2FA3A3"}), "    color: white;\n",
    bevel("#2FA3A3", "#1D7D7D", "#8EFDFD"), R"(}
QListWidget::icon {
    margin-right: 8px;
}
)");
inline constexpr auto kSidebarText = style_text::compose<kSidebar>();

inline constexpr auto kNoEcu =
    indicator("white", "#ff9999", {"#e06666", "#ff6666", "#ff9999"},
              {"#eb7a7a", "#ff8080", "#ffb3b3"}, {"#cc5252", "#e06666", "#ff8080"});
inline constexpr auto kNoEcuText = style_text::compose<kNoEcu>();
inline constexpr auto kOnEcu =
    indicator("black", "#99ff99", {"#66cc66", "#99e699", "#ccffcc"},
              {"#4db84d", "#80e680", "#b3ffb3"}, {"#339933", "#66cc66", "#99ff99"});
inline constexpr auto kOnEcuText = style_text::compose<kOnEcu>();

inline constexpr auto kBtnLogin = button({"white", "11px", "#006666", "6px", "5px 12px", kTeal,
                                          "#009999", kTealHover, "#004c4c", kTealPressed, "7px"});
inline constexpr auto kBtnLoginText = style_text::compose<kBtnLogin>();
inline constexpr auto kBtnSave = button({"white", "12px", "#006666", "7px", "8px 17px", kTeal,
                                         "#009999", kTealHover, "#004c4c", kTealPressed, "10px"});
inline constexpr auto kBtnSaveText = style_text::compose<kBtnSave>();
inline constexpr auto kBtnReload = button({"black",
                                           "12px",
                                           "#d4a017",
                                           "7px",
                                           "8px 14px",
                                           {"#ffeb99", "#ffd54f", "#ffb300"},
                                           "#ffb300",
                                           {"#fff3b0", "#ffe082", "#ffca28"},
                                           "#e6a700",
                                           {"#ffca28", "#ffb300", "#e6a700"},
                                           "10px"});
inline constexpr auto kBtnReloadText = style_text::compose<kBtnReload>();

inline constexpr auto kSettingsScroll = parts(R"(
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
)",
                                              kNoHorizontalBar);
inline constexpr auto kSettingsScrollText = style_text::compose<kSettingsScroll>();
inline constexpr auto kSettingsTable = parts(R"(
QScrollBar:vertical {
    width: 0px;
}
)",
                                             kNoHorizontalBar);
inline constexpr auto kSettingsTableText = style_text::compose<kSettingsTable>();

inline constexpr auto kDtcTick = tick_box("35px", "22px");
inline constexpr auto kDtcTickText = style_text::compose<kDtcTick>();
inline constexpr auto kHomeTick = tick_box("40px", "30px");
inline constexpr auto kHomeTickText = style_text::compose<kHomeTick>();

inline constexpr auto kTile = glass_panel("0.35", "0.25", "0.15", "0.2");
inline constexpr auto kTileText = style_text::compose<kTile>();
inline constexpr auto kFrame = glass_panel("90", "64", "38", "51");
inline constexpr auto kFrameText = style_text::compose<kFrame>();

}  // namespace style_parts

// Sidebar list (re-applied by the settings page when it opens).
inline constexpr const char* SIDEBAR_QSS = style_parts::kSidebarText.c_str();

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
inline constexpr const char* NoECU = style_parts::kNoEcuText.c_str();
inline constexpr const char* onECU = style_parts::kOnEcuText.c_str();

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
inline constexpr const char* BTN_LOGIN_QSS = style_parts::kBtnLoginText.c_str();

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
inline constexpr const char* BTN_SAVE_QSS = style_parts::kBtnSaveText.c_str();

// "Reload" button of the settings page (amber).
inline constexpr const char* BTN_RELOAD_QSS = style_parts::kBtnReloadText.c_str();

// Scroll area of the settings page's right-hand column.
inline constexpr const char* SETTINGS_SCROLL_QSS = style_parts::kSettingsScrollText.c_str();

// The three settings tables on the right: no visible scroll bars.
inline constexpr const char* SETTINGS_TABLE_QSS = style_parts::kSettingsTableText.c_str();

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
inline constexpr const char* DTC_TICK_QSS = style_parts::kDtcTickText.c_str();
inline constexpr const char* HOME_TICK_QSS = style_parts::kHomeTickText.c_str();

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
inline constexpr const char* TILE_STYLE = style_parts::kTileText.c_str();

// DTC tiles: the same panel, alpha given as 0 to 255.
inline constexpr const char* FRAME_STYLE = style_parts::kFrameText.c_str();

// Busy overlays laid over a page (boot, settings, DTC): size and a fully transparent
// background, so the page stays visible around the spinner.
inline constexpr int kPageOverlayWidth = 881;
inline constexpr int kPageOverlayHeight = 600;
inline constexpr char kPageOverlayBackground[] = "rgba(26, 95, 199, 0)";
