/*
 * Builds the window's widgets, layouts, fonts and icons and leaves the widgets' pointers in
 * Ui_Form's public fields. setupUi makes the sidebar, then the page stack, and only then sets
 * icons and texts, because those two steps reach the widgets through the fields. The page steps
 * depend on each other in the same way, for example on page_5 or verticalLayout_login being set.
 * Two constant tables drive repeated work: kPages fixes the stack's index order, and kInfoRows
 * serves both the building and the captioning of the information rows. No signals are connected
 * and no table rows are added here.
 */
#include "ui/window/ui_loader_page.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QIcon>
#include <QSizePolicy>
#include <QStringList>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/window/icons.h"
#include "ui/window/styles.h"

// family must not be null, and point_size must be at least 1, since 0 gives 0 pixels, which QFont
// refuses. With px_of_pt, 12 becomes 49 / 3 = 16 pixels and 11 becomes 45 / 3 = 15.
QFont station_font(int point_size, bool bold, const char* family) {
    QFont f{QString::fromLatin1(family)};
    // string_view compares the text, not the pointer, so a caller's own copy of the name matches
    // too. The hint steers Qt to a similar face when the family is not installed.
    f.setStyleHint(family == std::string_view(kFixedFamily) ? QFont::Monospace : QFont::SansSerif);
    f.setPixelSize(px_of_pt(point_size));
    f.setBold(bold);
    return f;
}

void set_application_font() {
    QFont f{QString::fromLatin1(kFixedFamily)};
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(kAppFontPx);
    QApplication::setFont(f);
}

void register_ui_resources() {
    static bool done = false;
    if (!done) {
        // The macro has to expand outside any namespace, so this function cannot move into the
        // unnamed one below.
        Q_INIT_RESOURCE(resources);
        done = true;
    }
}

namespace {

// Shown sizes of the icons; each is decoded at its own (see icons.h).
constexpr int kSidebarRows = 4;
// Each size goes both to setIconSize and to the image list in setup_icons, so a change here keeps
// the decoded and the shown size equal.
constexpr QSize kSidebarIconSize(50, 50);
constexpr QSize kSettingIconSize(96, 60);
constexpr QSize kEyeIconSize(35, 35);

// A new widget or layout with its object name.
template <typename T, typename... Args>
T* named(const char* name, Args&&... args) {
    // Ownership is left to Qt: a parent among the arguments takes the object, and one made without
    // a parent must later be added to a layout, a stack or a scroll area. A layout given a widget
    // installs itself on it.
    T* made = new T(std::forward<Args>(args)...);
    made->setObjectName(name);
    return made;
}

QFont font_of(int point_size, bool bold) {
    return station_font(point_size, bold);
}

// Makes a table without rows, owned by parent. The columns get empty header items carrying the
// bold heading font, so headings can be larger than the cells, which use the table's own font.
// set_header_texts fills these items later and passes over a column that has none.
QTableWidget* make_table(QWidget* parent, const char* name, int columns, int header_pt,
                         int cell_pt) {
    auto* t = new QTableWidget(parent);
    t->setObjectName(name);
    t->setColumnCount(columns);
    for (int c = 0; c < columns; ++c) {
        auto* item = new QTableWidgetItem();
        item->setFont(font_of(header_pt, true));
        t->setHorizontalHeaderItem(c, item);
    }
    t->setFont(font_of(cell_pt, false));
    t->setAlternatingRowColors(true);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->horizontalHeader()->setCascadingSectionResizes(true);
    t->verticalHeader()->setVisible(false);
    return t;
}

void set_header_texts(QTableWidget* t, const QStringList& texts) {
    // The shorter of the two counts wins: surplus texts are dropped, and surplus columns keep the
    // heading they have.
    for (int c = 0; c < texts.size() && c < t->columnCount(); ++c) {
        if (QTableWidgetItem* item = t->horizontalHeaderItem(c)) {
            item->setText(texts.at(c));
        }
    }
}

// The seven rows of the ECU information page: caption and value, in the order shown.
struct InfoRow {
    const char* layout_name;
    QLabel* Ui_Form::*caption;
    const char* caption_name;
    const char* caption_text;
    QLabel* Ui_Form::*value;
    const char* value_name;
};
// Pointers to members let one constant table name the fields of whichever Ui_Form is being filled.
// The label numbers follow no pattern, for example label_14 is the caption of label_6, so check a
// new row against the field comments in the header.
constexpr InfoRow kInfoRows[] = {
    {"horizontalLayout_cvn", &Ui_Form::label_13, "label_13", "Calibration Varification No",
     &Ui_Form::label, "label"},
    {"horizontalLayout_vid", &Ui_Form::label_10, "label_10", "Vehical ID NO", &Ui_Form::label_2,
     "label_2"},
    {"horizontalLayout_cid", &Ui_Form::label_11, "label_11", "Calibration ID", &Ui_Form::label_3,
     "label_3"},
    {"horizontalLayout_ecunm", &Ui_Form::label_12, "label_12", "ECU Name", &Ui_Form::label_5,
     "label_5"},
    {"horizontalLayout_proto", &Ui_Form::label_15, "label_15", "Protocol", &Ui_Form::label_7,
     "label_7"},
    {"horizontalLayout_br", &Ui_Form::label_14, "label_14", "Bit Rate", &Ui_Form::label_6,
     "label_6"},
    {"horizontalLayout_sver", &Ui_Form::label_16, "label_16", "Software Version", &Ui_Form::label_8,
     "label_8"},
};

}  // namespace

void Ui_Form::setupUi(QWidget* Form) {
    // Has to come before setup_icons, whose ":/" paths are looked up in the registered resources.
    register_ui_resources();
    if (Form->objectName().isEmpty()) {
        Form->setObjectName("Form");
    }
    Form->resize(1024, 600);
    // Starting from the application font keeps its other attributes, such as the style hint.
    // Children of Form inherit the result unless they get a font of their own.
    QFont window_font = QApplication::font();
    window_font.setFamily(QString::fromLatin1(kFixedFamily));
    window_font.setPixelSize(kAppFontPx);
    Form->setFont(window_font);

    verticalLayout = named<QVBoxLayout>("verticalLayout", Form);
    horizontalLayout = named<QHBoxLayout>("horizontalLayout");

    setup_sidebar(Form);

    stackedWidget = named<QStackedWidget>("stackedWidget", Form);
    stackedWidget->setFont(font_of(12, false));
    stackedWidget->setStyleSheet(STACK_QSS);

    setup_page_stack();

    horizontalLayout->addWidget(stackedWidget);
    // Stretch goes by item index: 0 is the column added in setup_sidebar, 1 is the stack.
    // setStretch ignores an index that has no item yet, so both must be in place first. The
    // sidebar's share is 2 / 17, about 120 of the 1024 pixels before margins and size limits.
    horizontalLayout->setStretch(0, 2);
    horizontalLayout->setStretch(1, 15);
    verticalLayout->addLayout(horizontalLayout);

    setup_icons();
    retranslateUi(Form);
    // Without this the stack would stay on the first page added, the disabled placeholder at index
    // 0.
    stackedWidget->setCurrentIndex(7);
}

void Ui_Form::setup_page_stack() {
    // In index order: the home page is recognised by its index.
    struct Page {
        QWidget* Ui_Form::*widget;
        const char* name;
        bool enabled;
        void (Ui_Form::*fill)();
    };
    // A row's position is its stack index, so inserting or swapping rows renumbers pages and also
    // changes what the 7 in setupUi selects.
    static constexpr Page kPages[] = {
        {&Ui_Form::stackedWidgetPage1, "stackedWidgetPage1", false, nullptr},
        {&Ui_Form::page_3, "page_3", true, nullptr},
        {&Ui_Form::page_2, "page_2", true, nullptr},
        {&Ui_Form::page, "page", false, nullptr},
        {&Ui_Form::page_4, "page_4", true, nullptr},
        {&Ui_Form::page_5, "page_5", true, &Ui_Form::setup_info_page},
        {&Ui_Form::page_7, "page_7", true, &Ui_Form::setup_login_page},
        {&Ui_Form::page_6, "page_6", true, &Ui_Form::setup_settings_page},
    };
    for (const Page& p : kPages) {
        QWidget* widget = new QWidget();
        // Stored before fill runs, because the fill steps reach the page through its field:
        // setup_info_page builds into page_5. The page has no parent until addWidget below hands
        // it to the stack.
        this->*p.widget = widget;
        widget->setObjectName(p.name);
        if (!p.enabled) {
            widget->setEnabled(false);
        }
        if (p.fill != nullptr) {
            (this->*p.fill)();
        }
        stackedWidget->addWidget(widget);
    }
}

void Ui_Form::setup_icons() {
    // Position ties an image to its widget: 0 to 3 are the sidebar rows, 4 is the settings button,
    // 5 the eye button. A further sidebar row needs its image ahead of the logo and a larger
    // kSidebarRows. The lookups with at() throw if fewer pixmaps than that come back.
    const std::vector<ShownImage> images = {
        // Copies of the artwork at the size shown (the icon tool writes them): nothing
        // large to inflate at start.
        {QStringLiteral(":/shown/Home.png"), kSidebarIconSize},
        {QStringLiteral(":/shown/Live-11-new.png"), kSidebarIconSize},
        {QStringLiteral(":/shown/Live-new.png"), kSidebarIconSize},
        {QStringLiteral(":/shown/Setting.png"), kSidebarIconSize},
        {QStringLiteral(":/shown/Logot.png"), kSettingIconSize},
        // A file of the working directory, not a resource.
        {QStringLiteral("image/show_hide_pass.png"), kEyeIconSize},
    };
    const std::vector<QPixmap> pixmaps = load_shown_pixmaps(images);
    // QIcon of a null pixmap is a null icon: a file that failed shows nothing.
    for (int row = 0; row < kSidebarRows; ++row) {
        listWidget->item(row)->setIcon(QIcon(pixmaps.at(row)));
    }
    btnSetting->setIcon(QIcon(pixmaps.at(kSidebarRows)));
    btneye->setIcon(QIcon(pixmaps.at(kSidebarRows + 1)));
}

// The layouts made here reach Form only when setupUi adds horizontalLayout near its end, so until
// then they cannot adopt widgets; the widgets are given Form as parent directly.
void Ui_Form::setup_sidebar(QWidget* Form) {
    verticalLayout_2 = named<QVBoxLayout>("verticalLayout_2");
    verticalLayout_2->setSpacing(0);

    listWidget = named<QListWidget>("listWidget", Form);
    listWidget->setIconSize(kSidebarIconSize);
    listWidget->setAutoScroll(false);
    listWidget->setStyleSheet(SIDEBAR_QSS);
    listWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listWidget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (int row = 0; row < kSidebarRows; ++row) {
        // Constructing the item with the list as parent already appends it. setup_icons later
        // finds it by row number.
        auto* item = new QListWidgetItem(listWidget);
        item->setTextAlignment(Qt::AlignCenter);
    }
    verticalLayout_2->addWidget(listWidget);

    // A QSpacerItem is no QObject and has no object name, so named cannot make it. The layout owns
    // it after addItem.
    verticalSpacer = new QSpacerItem(20, 15, QSizePolicy::Minimum, QSizePolicy::Fixed);
    verticalLayout_2->addItem(verticalSpacer);

    horizontalLayout_indicator = named<QHBoxLayout>("horizontalLayout_indicator");
    btnIndicater = named<QPushButton>("btnIndicater", Form);
    btnIndicater->setEnabled(false);
    btnIndicater->setStyleSheet(NoECU);
    horizontalLayout_indicator->addWidget(btnIndicater);
    verticalLayout_2->addLayout(horizontalLayout_indicator);

    verticalSpacer_2 = new QSpacerItem(20, 15, QSizePolicy::Minimum, QSizePolicy::Fixed);
    verticalLayout_2->addItem(verticalSpacer_2);

    btnSetting = named<QPushButton>("btnSetting", Form);
    btnSetting->setMinimumSize(QSize(0, 30));
    btnSetting->setStyleSheet(SETTING_BTN_QSS);
    btnSetting->setIconSize(kSettingIconSize);
    btnSetting->setFlat(true);
    verticalLayout_2->addWidget(btnSetting);

    verticalSpacer_3 = new QSpacerItem(20, 60, QSizePolicy::Minimum, QSizePolicy::Fixed);
    verticalLayout_2->addItem(verticalSpacer_3);

    horizontalLayout->addLayout(verticalLayout_2);
}

void Ui_Form::setup_info_page() {
    gridLayout = named<QGridLayout>("gridLayout", page_5);

    frame_3 = named<QFrame>("frame_3", page_5);
    frame_3->setFrameShape(QFrame::StyledPanel);
    frame_3->setFrameShadow(QFrame::Raised);

    verticalLayoutWidget = named<QWidget>("verticalLayoutWidget", frame_3);
    // frame_3 has no layout, so this box keeps its place and its 601 by 381 pixels when the frame
    // is resized.
    verticalLayoutWidget->setGeometry(QRect(140, 20, 601, 381));
    verticalLayout_info = named<QVBoxLayout>("verticalLayout_info", verticalLayoutWidget);
    verticalLayout_info->setContentsMargins(0, 0, 0, 0);

    label_4 = named<QLabel>("label_4", verticalLayoutWidget);
    label_4->setFont(font_of(15, true));
    label_4->setAlignment(Qt::AlignCenter);
    verticalLayout_info->addWidget(label_4);

    for (const InfoRow& r : kInfoRows) {
        auto* row = new QHBoxLayout();
        row->setObjectName(r.layout_name);
        // The double assignment also stores the label in its Ui_Form field, where retranslateUi
        // finds it through the same table row.
        QLabel* caption = this->*r.caption = new QLabel(verticalLayoutWidget);
        caption->setObjectName(r.caption_name);
        caption->setFont(font_of(12, true));
        caption->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        row->addWidget(caption);
        QLabel* value = this->*r.value = new QLabel(verticalLayoutWidget);
        value->setObjectName(r.value_name);
        value->setFont(font_of(11, false));
        value->setAlignment(Qt::AlignCenter);
        row->addWidget(value);
        row->setStretch(0, 5);
        row->setStretch(1, 4);
        verticalLayout_info->addLayout(row);
    }
    gridLayout->addWidget(frame_3, 1, 0, 1, 1);

    btnChkupdate = named<QPushButton>("btnChkupdate", page_5);
    gridLayout->addWidget(btnChkupdate, 2, 0, 1, 1, Qt::AlignHCenter);
}

void Ui_Form::setup_login_page() {
    page_7->setStyleSheet(LOGIN_PAGE_QSS);

    frame = named<QFrame>("frame", page_7);
    // No layout manages page_7, so both frames stand at fixed places. This one ends at 30 + 180 =
    // 210 and frame_2 starts at 260, which keeps them 50 pixels apart at any window size.
    frame->setGeometry(QRect(290, 30, 328, 180));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    verticalLayout_login = named<QVBoxLayout>("verticalLayout_login", frame);
    setup_login_fields();

    verticalSpacer_login = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_login->addItem(verticalSpacer_login);

    horizontalLayout_loginbtn = named<QHBoxLayout>("horizontalLayout_loginbtn");
    btnlogin = named<QPushButton>("btnlogin", frame);
    btnlogin->setStyleSheet(BTN_LOGIN_QSS);
    horizontalLayout_loginbtn->addWidget(btnlogin);
    verticalLayout_login->addLayout(horizontalLayout_loginbtn);

    frame_2 = named<QFrame>("frame_2", page_7);
    frame_2->setGeometry(QRect(110, 260, 640, 295));
    frame_2->setFrameShape(QFrame::StyledPanel);
    frame_2->setFrameShadow(QFrame::Raised);
}

void Ui_Form::setup_login_fields() {
    lblUsername = named<QLabel>("lblUsername", frame);
    QFont medium = lblUsername->font();
    medium.setWeight(QFont::Medium);
    lblUsername->setFont(medium);
    verticalLayout_login->addWidget(lblUsername);

    horizontalLayout_user = named<QHBoxLayout>("horizontalLayout_user");
    ltdUsername = named<QLineEdit>("ltdUsername", frame);
    horizontalLayout_user->addWidget(ltdUsername);
    // Stands where the password row has its eye button. With the same 8 to 1 stretch in both rows,
    // the two input fields come out about equally wide.
    horizontalSpacer_user = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_user->addItem(horizontalSpacer_user);
    horizontalLayout_user->setStretch(0, 8);
    horizontalLayout_user->setStretch(1, 1);
    verticalLayout_login->addLayout(horizontalLayout_user);

    lblPassword = named<QLabel>("lblPassword", frame);
    verticalLayout_login->addWidget(lblPassword);

    horizontalLayout_pass = named<QHBoxLayout>("horizontalLayout_pass");
    ltdPassword = named<QLineEdit>("ltdPassword", frame);
    horizontalLayout_pass->addWidget(ltdPassword);
    btneye = named<QPushButton>("btneye", frame);
    btneye->setStyleSheet("background: transparent;");
    btneye->setIconSize(kEyeIconSize);
    horizontalLayout_pass->addWidget(btneye);
    horizontalLayout_pass->setStretch(0, 8);
    horizontalLayout_pass->setStretch(1, 1);
    verticalLayout_login->addLayout(horizontalLayout_pass);
}

void Ui_Form::setup_settings_page() {
    verticalLayout_settings = named<QVBoxLayout>("verticalLayout_settings", page_6);

    // Upper row: live table on the left, the scrolling column of the other three on the right.
    horizontalLayout_tables = named<QHBoxLayout>("horizontalLayout_tables");
    horizontalLayout_tables->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    setup_live_column();
    horizontalLayout_tables->addLayout(verticalLayout_live);

    horizontalLayout_tables->addItem(
        new QSpacerItem(15, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));

    setup_right_column();
    horizontalLayout_tables->addLayout(verticalLayout_right);
    horizontalLayout_tables->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // spacer, live column, gap, right column, spacer
    horizontalLayout_tables->setStretch(1, 2);
    horizontalLayout_tables->setStretch(3, 2);
    verticalLayout_settings->addLayout(horizontalLayout_tables);

    setup_settings_buttons();
    // Item 1 is the button row that setup_settings_buttons has just added; the tables get 13 parts
    // of the height to its 1.
    verticalLayout_settings->setStretch(0, 13);
    verticalLayout_settings->setStretch(1, 1);
}

void Ui_Form::setup_live_column() {
    verticalLayout_live = named<QVBoxLayout>("verticalLayout_live");
    label_25 = named<QLabel>("label_25", page_6);
    label_25->setFont(font_of(12, true));
    verticalLayout_live->addWidget(label_25);

    // Headings of 9 points and cells of 7 become 12 and 9 pixels. Unlike the tables of the right
    // column, this one scrolls by itself.
    tblLive = make_table(page_6, "tblLive", 4, 9, 7);
    tblLive->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tblLive->setAutoScrollMargin(10);
    tblLive->horizontalHeader()->setMinimumSectionSize(31);
    tblLive->horizontalHeader()->setDefaultSectionSize(90);
    tblLive->verticalHeader()->setMinimumSectionSize(18);
    // The vertical header is hidden but still sets the row height, here 30 pixels for rows added
    // later.
    tblLive->verticalHeader()->setDefaultSectionSize(30);
    verticalLayout_live->addWidget(tblLive);
}

void Ui_Form::setup_right_column() {
    verticalLayout_right = named<QVBoxLayout>("verticalLayout_right");
    wdgt_setting_holder = named<QWidget>("wdgt_setting_holder", page_6);
    wdgt_setting_holder->setStyleSheet("background: transparent;");
    wdgt_setting_holder->setContentsMargins(0, 0, 0, 0);
    verticalLayout_right->addWidget(wdgt_setting_holder);

    scrollArea = named<QScrollArea>("scrollArea", page_6);
    // The content widget follows the viewport's size, so the geometry given to it below is only a
    // starting value.
    scrollArea->setWidgetResizable(true);
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setStyleSheet(SETTINGS_SCROLL_QSS);
    scrollArea->viewport()->setAutoFillBackground(false);
    scroll_settings_tables = named<QWidget>("scroll_settings_tables");
    scroll_settings_tables->setGeometry(QRect(0, 0, 385, 499));
    scroll_settings_tables->setAutoFillBackground(false);
    verticalLayout_scroll = named<QVBoxLayout>("verticalLayout_scroll", scroll_settings_tables);

    // The fields are taken by reference, so the members themselves are set; they are null until
    // their call has run. The order of the calls is the order from top to bottom.
    auto add_titled_table = [this](QLabel*& title, const char* title_name, QTableWidget*& table,
                                   const char* table_name, int columns) {
        title = new QLabel(scroll_settings_tables);
        title->setObjectName(title_name);
        title->setFont(font_of(14, true));
        verticalLayout_scroll->addWidget(title);
        table = make_table(scroll_settings_tables, table_name, columns, 11, 10);
        table->setStyleSheet(SETTINGS_TABLE_QSS);
        // The fixed height policy, AdjustToContents and the missing scroll bars belong together:
        // the table asks for the height of its rows, and scrollArea does the scrolling. With the
        // bars off, a table held shorter than its rows would give no sign of the hidden ones.
        table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setAutoScroll(false);
        verticalLayout_scroll->addWidget(table);
    };
    add_titled_table(label_59, "label_59", tblCan, "tblCan", 3);
    add_titled_table(label_22, "label_22", tblDtc, "tblDtc", 3);
    add_titled_table(label_41, "label_41", tblHome, "tblHome", 4);
    for (QTableWidget* t : {tblCan, tblDtc}) {
        t->horizontalHeader()->setDefaultSectionSize(120);
        t->verticalHeader()->setDefaultSectionSize(35);
    }
    tblHome->horizontalHeader()->setDefaultSectionSize(100);
    tblHome->horizontalHeader()->setMinimumSectionSize(32);
    tblHome->horizontalHeader()->setSortIndicatorShown(false);
    tblHome->horizontalHeader()->setStretchLastSection(false);
    // Takes the height left over, so short tables stay together at the top.
    verticalLayout_scroll->addStretch(1);

    // Handed over once its layout is installed and filled. The scroll area becomes the owner of
    // this widget, which was made without a parent.
    scrollArea->setWidget(scroll_settings_tables);
    verticalLayout_right->addWidget(scrollArea);
}

void Ui_Form::setup_settings_buttons() {
    // Lower row: Save on the right of the middle, Reload on its left.
    horizontalLayout_buttons = named<QHBoxLayout>("horizontalLayout_buttons");
    horizontalLayout_buttons->setSpacing(30);
    btnSave = named<QPushButton>("btnSave", page_6);
    btnSave->setIconSize(QSize(30, 30));
    btnSave->setStyleSheet(BTN_SAVE_QSS);
    // Save, added first, sits at the right edge of the left cell, and Reload at the left edge of
    // the right cell. In a left-to-right layout the pair therefore meets around the middle, 30
    // pixels apart, and neither button is stretched to fill its cell.
    horizontalLayout_buttons->addWidget(btnSave, 0, Qt::AlignRight);
    btnReload = named<QPushButton>("btnReload", page_6);
    btnReload->setStyleSheet(BTN_RELOAD_QSS);
    horizontalLayout_buttons->addWidget(btnReload, 0, Qt::AlignLeft);
    verticalLayout_settings->addLayout(horizontalLayout_buttons);
}

// Goes through widgets and header items of the sidebar and the pages, so it can run only after
// they are built. A second call puts "NA" back into the value labels, and values shown there must
// then be set again.
void Ui_Form::retranslateUi(QWidget* Form) {
    Form->setWindowTitle("Form");
    for (int i = 0; i < listWidget->count(); ++i) {
        listWidget->item(i)->setText(QString());
    }
    btnIndicater->setText(QString());
    btnSetting->setText(QString());

    label_4->setText("Information");
    for (const InfoRow& r : kInfoRows) {
        (this->*r.caption)->setText(r.caption_text);
        (this->*r.value)->setText("NA");
    }
    btnChkupdate->setText("Check Update");

    lblUsername->setText("Username");
    lblPassword->setText("Password");
    btneye->setText(QString());
    btnlogin->setText("Login");

    label_25->setText("Live Page Settings");
    // The lists match the column counts given to make_table, here four. A new column needs a text
    // here as well, or its heading stays empty.
    set_header_texts(tblLive, {"Sr. No", "Parameter Name", "Status", "Live Page"});
    label_59->setText("CAN Port Settings");
    set_header_texts(tblCan, {"", "Parameter", "Value"});
    label_22->setText("DTC Page Settings");
    set_header_texts(tblDtc, {"Sr. No", "DTC Name", "Show DTC"});
    label_41->setText("Home Page Setting");
    set_header_texts(tblHome, {"Sr. No", "Sensor Names", "Digital OutPut", "Show On Home Page"});
    btnSave->setText("Save");
    btnReload->setText("Reload");
}
