// The one window of the front end: sidebar, ECU indicator, settings button and the page stack.
// Built once at start by Ui_Form::setupUi; every page finds its widgets here by object name.
#pragma once

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

// Registers the compiled-in icons (":/Home.png" and the others). setupUi calls it too;
// calling it more than once is harmless.
void register_ui_resources();

// The station's two typefaces: a sans for the busy screens, a fixed-pitch one for the
// window and everything in it. Sizes are pixels, never points: the point size of a font
// depends on the platform's dots per inch (offscreen, an X server and the framebuffer
// differ), so a layout measured on one would cut texts on another.
inline constexpr char kSansFamily[] = "Arial";
inline constexpr char kFixedFamily[] = "Ubuntu Mono";
// The application font: what every widget without a font of its own uses.
inline constexpr int kAppFontPx = 12;
// Pixels of a point size at the 96 dots per inch the layout was drawn at, rounded.
constexpr int px_of_pt(int point_size) {
    return (point_size * 4 + 1) / 3;
}
// A font of the given family at the pixel size of point_size at 96 dots per inch.
QFont station_font(int point_size, bool bold = false, const char* family = kFixedFamily);
// Sets the application font (fixed-pitch family, kAppFontPx pixels); call it once the
// application object exists and before any widget is built.
void set_application_font();

class Ui_Form {
public:
    // Window.
    QVBoxLayout* verticalLayout = nullptr;    // top layout
    QHBoxLayout* horizontalLayout = nullptr;  // left column | page stack
    QVBoxLayout* verticalLayout_2 = nullptr;  // left column

    // Left column.
    QListWidget* listWidget = nullptr;  // sidebar: home, live, DTC, ECU information
    QSpacerItem* verticalSpacer = nullptr;
    QHBoxLayout* horizontalLayout_indicator = nullptr;
    QPushButton* btnIndicater = nullptr;  // ECU indicator (disabled, style only)
    QSpacerItem* verticalSpacer_2 = nullptr;
    QPushButton* btnSetting = nullptr;  // settings button (logo)
    QSpacerItem* verticalSpacer_3 = nullptr;

    // Page stack, in index order.
    QStackedWidget* stackedWidget = nullptr;
    QWidget* stackedWidgetPage1 = nullptr;  // 0: placeholder, never shown
    QWidget* page_3 = nullptr;              // 1: live data page
    QWidget* page_2 = nullptr;              // 2: home page
    QWidget* page = nullptr;                // 3: connecting page
    QWidget* page_4 = nullptr;              // 4: DTC page
    QWidget* page_5 = nullptr;              // 5: ECU information page
    QWidget* page_7 = nullptr;              // 6: login page
    QWidget* page_6 = nullptr;              // 7: settings page

    // ECU information page (page_5): the title, then seven rows of a caption and its
    // value, each row a layout of its own.
    QGridLayout* gridLayout = nullptr;
    QFrame* frame_3 = nullptr;
    QWidget* verticalLayoutWidget = nullptr;  // the box inside frame_3
    QVBoxLayout* verticalLayout_info = nullptr;
    QLabel* label_4 = nullptr;            // "Information"
    QLabel* label_13 = nullptr;           // "Calibration Varification No"
    QLabel* label = nullptr;              // CVN
    QLabel* label_10 = nullptr;           // "Vehical ID NO"
    QLabel* label_2 = nullptr;            // VID
    QLabel* label_11 = nullptr;           // "Calibration ID"
    QLabel* label_3 = nullptr;            // CID
    QLabel* label_12 = nullptr;           // "ECU Name"
    QLabel* label_5 = nullptr;            // ECUNM
    QLabel* label_15 = nullptr;           // "Protocol"
    QLabel* label_7 = nullptr;            // PROTO
    QLabel* label_14 = nullptr;           // "Bit Rate"
    QLabel* label_6 = nullptr;            // BR
    QLabel* label_16 = nullptr;           // "Software Version"
    QLabel* label_8 = nullptr;            // SVER
    QPushButton* btnChkupdate = nullptr;  // "Check Update"

    // Login page (page_7).
    QFrame* frame = nullptr;  // login frame
    QVBoxLayout* verticalLayout_login = nullptr;
    QLabel* lblUsername = nullptr;
    QHBoxLayout* horizontalLayout_user = nullptr;
    QLineEdit* ltdUsername = nullptr;
    QSpacerItem* horizontalSpacer_user = nullptr;
    QLabel* lblPassword = nullptr;
    QHBoxLayout* horizontalLayout_pass = nullptr;
    QLineEdit* ltdPassword = nullptr;
    QPushButton* btneye = nullptr;  // show/hide password
    QSpacerItem* verticalSpacer_login = nullptr;
    QHBoxLayout* horizontalLayout_loginbtn = nullptr;
    QPushButton* btnlogin = nullptr;
    QFrame* frame_2 = nullptr;  // receives the on-screen keyboard

    // Settings page (page_6).
    QVBoxLayout* verticalLayout_settings = nullptr;
    QHBoxLayout* horizontalLayout_tables = nullptr;
    QVBoxLayout* verticalLayout_live = nullptr;
    QLabel* label_25 = nullptr;  // "Live Page Settings"
    QTableWidget* tblLive = nullptr;
    QVBoxLayout* verticalLayout_right = nullptr;
    QWidget* wdgt_setting_holder = nullptr;
    QScrollArea* scrollArea = nullptr;
    QWidget* scroll_settings_tables = nullptr;
    QVBoxLayout* verticalLayout_scroll = nullptr;
    QLabel* label_59 = nullptr;  // "CAN Port Settings"
    QTableWidget* tblCan = nullptr;
    QLabel* label_22 = nullptr;  // "DTC Page Settings"
    QTableWidget* tblDtc = nullptr;
    QLabel* label_41 = nullptr;  // "Home Page Setting"
    QTableWidget* tblHome = nullptr;
    QHBoxLayout* horizontalLayout_buttons = nullptr;
    QPushButton* btnSave = nullptr;
    QPushButton* btnReload = nullptr;

    // Run-time state kept on the widget set by the pages that use it.
    bool sidebar_enabled = false;         // sidebar gate: clicks ignored while false
    QLineEdit* active_field = nullptr;    // login: field the on-screen keyboard types into
    QWidget* virtual_keyboard = nullptr;  // login: the one on-screen keyboard
    QObject* focus_filter = nullptr;      // login: focus filter on both fields
    bool _eye_connected = false;          // login: show/hide button connected
    bool _onlogin = false;                // login: "Login" button connected
    bool _save_connected = false;         // settings: "Save" button connected

    // Builds the whole window into Form and leaves the settings page (index 7) current.
    void setupUi(QWidget* Form);
    // Sets the window title and every caption, button text and header text.
    void retranslateUi(QWidget* Form);

private:
    void setup_sidebar(QWidget* Form);
    // The eight pages of the stack, the three laid out here filled.
    void setup_page_stack();
    // Every icon of the window, decoded at its shown size (icons.h).
    void setup_icons();
    void setup_info_page();
    void setup_login_page();
    // Username and password rows of the login frame.
    void setup_login_fields();
    void setup_settings_page();
    // Settings page: the live table's column, the scrolling column of the other three
    // tables, and the Save and Reload row.
    void setup_live_column();
    void setup_right_column();
    void setup_settings_buttons();
};

namespace Ui {
class Form : public Ui_Form {};
}  // namespace Ui
