// The window layout: object names, page order, texts, sizes, fonts and the look that the
// style sheets give, checked on the built window and on its rendered pixels.
#include <QAbstractItemView>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QScrollBar>
#include <QtTest>
#include <memory>

#include "../screenshot.h"
#include "../station_test_main.h"
#include "ui/window/icons.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"

namespace {

// Colour of the rendered window at the centre of `w` (or at `offset` from its top left).
QColor pixel_of(QWidget* window, QWidget* w, QPoint offset = QPoint(-1, -1)) {
    // Renders the window with its children anew at each call, so a style sheet set just before is
    // already in the image. Each call costs a full render.
    const QImage img = window->grab().toImage();
    // A negative x in the offset selects the centre, which is how the default (-1, -1) works. The
    // y value is not looked at for this choice.
    const QPoint local = offset.x() < 0 ? w->rect().center() : offset;
    // mapTo() turns the widget's own coordinates into window coordinates, which are used as image
    // pixels as they are. The two agree at a device pixel ratio of 1.
    return img.pixelColor(w->mapTo(window, local));
}

}  // namespace

// All slots but one work on a single shared window. Qt Test runs initTestCase() first, then the
// slots in the order of declaration, then cleanupTestCase(), so a page or text changed by one slot
// is what the next one finds. A slot that needs a certain page calls show_page() itself, and a
// slot that changes a style or text puts it back.
class TestLayout : public QObject {
    Q_OBJECT

private:
    // Owns the whole widget tree. The pointers in `ui` refer to widgets inside it and dangle once
    // it is reset.
    std::unique_ptr<QWidget> window;
    Ui_Form ui;

    // Switches the page, then runs the pending events so that layout requests are handled before a
    // slot reads positions. Without that step geometry() could still hold the values from before
    // the page was shown.
    void show_page(QWidget* page) {
        ui.stackedWidget->setCurrentWidget(page);
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase() {
        window = std::make_unique<QWidget>();
        ui.setupUi(window.get());
        // Set before show(), because setWindowFlags() hides a widget that is already visible.
        window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        ui.listWidget->setCurrentRow(0);  // as the shell leaves it at start
        window->show();
        // Later slots read positions that exist only after the first show. When this check fails,
        // Qt Test skips the remaining test functions instead of running them on an unshown window.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    // Destroys the window inside the test run, while the application object that widgets depend on
    // still exists.
    void cleanupTestCase() { window.reset(); }

    void window_and_columns() {
        QCOMPARE(window->size(), QSize(1024, 600));
        QCOMPARE(window->windowTitle(), QString("Form"));
        QCOMPARE(window->font().family(), QString("Ubuntu Mono"));
        // The stretches 2 and 15 divide the width 2 : 15. Of 1024 pixels the stack would get 1024
        // x 15 / 17, about 903. Margins and spacing come off before the split, hence the range of
        // 860 to 900 below.
        QCOMPARE(ui.horizontalLayout->stretch(0), 2);
        QCOMPARE(ui.horizontalLayout->stretch(1), 15);
        QCOMPARE(ui.verticalLayout_2->spacing(), 0);
        QVERIFY(!ui.sidebar_enabled);
        // The page stack takes about 15/17 of the width: the 881-pixel overlays fill a page.
        QVERIFY2(ui.stackedWidget->width() >= 860 && ui.stackedWidget->width() <= 900,
                 qPrintable(QString::number(ui.stackedWidget->width())));
    }

    void object_names_are_the_members() {
        // Pairs each object name with the member that should carry it, so a widget renamed on one
        // side only is caught.
        const std::pair<const char*, QObject*> rows[] = {
            {"listWidget", ui.listWidget},   {"btnIndicater", ui.btnIndicater},
            {"btnSetting", ui.btnSetting},   {"stackedWidget", ui.stackedWidget},
            {"frame_3", ui.frame_3},         {"btnChkupdate", ui.btnChkupdate},
            {"label_4", ui.label_4},         {"label", ui.label},
            {"label_8", ui.label_8},         {"frame", ui.frame},
            {"frame_2", ui.frame_2},         {"lblUsername", ui.lblUsername},
            {"ltdUsername", ui.ltdUsername}, {"lblPassword", ui.lblPassword},
            {"ltdPassword", ui.ltdPassword}, {"btneye", ui.btneye},
            {"btnlogin", ui.btnlogin},       {"label_25", ui.label_25},
            {"tblLive", ui.tblLive},         {"wdgt_setting_holder", ui.wdgt_setting_holder},
            {"scrollArea", ui.scrollArea},   {"scroll_settings_tables", ui.scroll_settings_tables},
            {"label_59", ui.label_59},       {"tblCan", ui.tblCan},
            {"label_22", ui.label_22},       {"tblDtc", ui.tblDtc},
            {"label_41", ui.label_41},       {"tblHome", ui.tblHome},
            {"btnSave", ui.btnSave},         {"btnReload", ui.btnReload},
        };
        for (const auto& [name, member] : rows) {
            QVERIFY2(member != nullptr, name);
            // The search goes through the whole tree below the window. Exactly one hit rules out a
            // duplicate name, and the comparison after it rules out a name that sits on a
            // different widget than the member points to.
            const auto found = window->findChildren<QWidget*>(QString::fromLatin1(name));
            QVERIFY2(found.size() == 1, name);
            QVERIFY2(found.front() == member, name);
        }
    }

    void page_order() {
        // The expected order follows the stack's indices, not the numbers in the names. Moving a
        // page changes what an index refers to, so a change here also affects code that selects
        // pages by index.
        const char* const names[] = {"stackedWidgetPage1",
                                     "page_3",
                                     "page_2",
                                     "page",
                                     "page_4",
                                     "page_5",
                                     "page_7",
                                     "page_6"};
        // Must come before the loop: widget(i) returns null for an index past the end, and a
        // failed QCOMPARE leaves the slot before that null is used.
        QCOMPARE(ui.stackedWidget->count(), 8);
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(ui.stackedWidget->widget(i)->objectName(), QString(names[i]));
        }
        QCOMPARE(ui.stackedWidget->widget(2), ui.page_2);  // the home page is index 2
        QCOMPARE(ui.stackedWidget->widget(3), ui.page);
        QVERIFY(!ui.stackedWidgetPage1->isEnabled());
        QVERIFY(!ui.page->isEnabled());
        // isEnabled() also takes the parents into account, so these checks hold only while the
        // stack and the window are enabled too.
        for (QWidget* p : {ui.page_3, ui.page_2, ui.page_4, ui.page_5, ui.page_7, ui.page_6}) {
            QVERIFY2(p->isEnabled(), qPrintable(p->objectName()));
        }
        // pixelSize() returns -1 for a font sized in points, so this and the similar checks below
        // also require that the size was set in pixels.
        QCOMPARE(ui.stackedWidget->font().pixelSize(), px_of_pt(12));
    }

    // Uses a form of its own, since the shared window may already show another page. Index 7 is
    // the last of the eight pages, page_6.
    void setup_leaves_settings_page_current() {
        QWidget w;
        Ui_Form fresh;
        fresh.setupUi(&w);
        QCOMPARE(fresh.stackedWidget->currentIndex(), 7);
        QCOMPARE(fresh.stackedWidget->currentWidget(), fresh.page_6);
    }

    void resources_have_their_sizes() {
        const std::pair<const char*, QSize> rows[] = {
            {":/Home.png", {1024, 1024}},      {":/Live-11-new.png", {500, 500}},
            {":/Live-new.png", {500, 500}},    {":/Setting.png", {1024, 1024}},
            {":/Logot.png", {742, 377}},       {":/Backgroundimg.png", {1024, 600}},
            {":/Live-4.png", {500, 500}},      {":/reload_icon.png", {512, 512}},
            {":/information.png", {512, 512}},
        };
        for (const auto& [path, size] : rows) {
            QImage img(QString::fromLatin1(path));
            // Checked before the size so that a missing resource is reported with its path. A
            // failed size comparison does not name the file.
            QVERIFY2(!img.isNull(), path);
            QCOMPARE(img.size(), size);
            // Artwork, not an empty or a filled canvas: some pixels are opaque, others clear.
            int opaque = 0, clear = 0;
            // Every eighth pixel in both directions is enough and keeps the loop short: a 500 x
            // 500 image gives 63 x 63 = 3969 samples, a 1024 x 1024 one 128 x 128 = 16384.
            for (int y = 0; y < img.height(); y += 8) {
                for (int x = 0; x < img.width(); x += 8) {
                    const int a = img.pixelColor(x, y).alpha();
                    // Each comparison adds 1 or 0. Half-transparent pixels, such as smoothed
                    // edges, count for neither total.
                    opaque += a == 255;
                    clear += a == 0;
                }
            }
            QVERIFY2(opaque > 50, path);
            // The background image is exempt from the clear-pixel count, so it may cover its
            // canvas completely.
            QVERIFY2(clear > 50 || QString(path) == ":/Backgroundimg.png", path);
        }
    }

    // Relies on row 0 still being current, as initTestCase() left it, because the selected look is
    // sampled there.
    void sidebar() {
        QCOMPARE(ui.listWidget->count(), 4);
        QCOMPARE(ui.listWidget->iconSize(), QSize(50, 50));
        QVERIFY(!ui.listWidget->hasAutoScroll());
        QCOMPARE(ui.listWidget->styleSheet(), QString(SIDEBAR_QSS));
        const char* const icons[] = {":/Home.png", ":/Live-11-new.png", ":/Live-new.png",
                                     ":/Setting.png"};
        for (int row = 0; row < 4; ++row) {
            QListWidgetItem* item = ui.listWidget->item(row);
            QVERIFY(item->text().isEmpty());
            // Row `row` shows its file, held only at the shown size: nothing scales it at paint.
            QCOMPARE(item->icon().availableSizes(), QList<QSize>{QSize(50, 50)});
            const QImage shown = item->icon().pixmap(50, 50).toImage();
            QVERIFY(!shown.isNull());
            // Compares the images pixel by pixel with the file loaded through load_shown_pixmap()
            // at the same size, so two swapped icons fail even though their sizes agree.
            QCOMPARE(shown, load_shown_pixmap(QString::fromLatin1(icons[row]), {50, 50}).toImage());
        }
        // the current row has the teal look, the others the light grey one
        const QRect r0 = ui.listWidget->visualItemRect(ui.listWidget->item(0));
        // visualItemRect() gives viewport coordinates, which is why the samples below are mapped
        // from viewport() and not from the list itself.
        const QRect r1 = ui.listWidget->visualItemRect(ui.listWidget->item(1));
        // Taken 8 pixels in from the row's left edge at half its height, to meet the row's
        // background instead of the middle of the item.
        const QColor sel = pixel_of(window.get(), ui.listWidget->viewport(),
                                    QPoint(r0.left() + 8, r0.center().y()));
        // Teal is tested as a relation, green and blue each more than 60 above red, so small
        // changes of shade pass.
        QVERIFY2(sel.green() > sel.red() + 60 && sel.blue() > sel.red() + 60,
                 qPrintable(sel.name()));
        const QColor idle = pixel_of(window.get(), ui.listWidget->viewport(),
                                     QPoint(r1.left() + 8, r1.center().y()));
        QVERIFY2(idle.red() > 200 && std::abs(idle.red() - idle.green()) < 12,
                 qPrintable(idle.name()));
        // Every item fits: the list needs no scrolling on the 600-pixel screen.
        const QRect last = ui.listWidget->visualItemRect(ui.listWidget->item(3));
        // bottom() is the last row of pixels inside the rectangle, so the largest value that fits
        // is height() - 1 and the comparison has to be strict.
        QVERIFY2(
            last.bottom() < ui.listWidget->viewport()->height(),
            qPrintable(
                QString("%1 >= %2").arg(last.bottom()).arg(ui.listWidget->viewport()->height())));
    }

    void indicator_and_settings_button() {
        QVERIFY(!ui.btnIndicater->isEnabled());
        QVERIFY(ui.btnIndicater->text().isEmpty());
        QCOMPARE(ui.btnIndicater->styleSheet(), QString(NoECU));
        // red look at start: red clearly above green and blue
        const QColor c = pixel_of(window.get(), ui.btnIndicater);
        QVERIFY2(c.red() > 200 && c.green() < 150 && c.blue() < 150, qPrintable(c.name()));

        // green look once an ECU answers (the shell switches the style)
        ui.btnIndicater->setStyleSheet(onECU);
        // pixel_of() renders again here, so the new style is seen without running the event loop.
        const QColor g = pixel_of(window.get(), ui.btnIndicater);
        QVERIFY2(g.green() > 180 && g.red() < 200 && g.green() > g.blue(), qPrintable(g.name()));
        // Puts the starting style back, because the window is shared with the slots that follow.
        ui.btnIndicater->setStyleSheet(NoECU);

        QVERIFY(ui.btnSetting->text().isEmpty());
        // The logo keeps its proportions inside this box. The width is the limit: 96 x 377 / 742 =
        // 48.8, cut to 48, which gives the 96 x 48 expected below.
        QCOMPARE(ui.btnSetting->iconSize(), QSize(96, 60));
        QCOMPARE(ui.btnSetting->minimumHeight(), 30);
        // The 742 x 377 logo, held at the size it fits its 96 x 60 box.
        QCOMPARE(ui.btnSetting->icon().availableSizes(), QList<QSize>{QSize(96, 48)});
    }

    void information_page() {
        show_page(ui.page_5);
        QCOMPARE(ui.label_4->text(), QString("Information"));
        QCOMPARE(ui.label_4->font().pixelSize(), px_of_pt(15));
        QVERIFY(ui.label_4->font().bold());
        QCOMPARE(ui.verticalLayoutWidget->geometry(), QRect(140, 20, 601, 381));
        QCOMPARE(ui.frame_3->frameShape(), QFrame::StyledPanel);
        QCOMPARE(ui.frame_3->frameShadow(), QFrame::Raised);

        // Ties a caption to its text and to the label that shows its value, so one loop can check
        // looks and positions together.
        struct Row {
            QLabel* caption;
            const char* text;
            QLabel* value;
        };
        // Listed from top to bottom as shown on the page. The texts are compared letter by letter,
        // so a caption changed in the form has to be changed here and in the retranslation check
        // as well.
        const Row rows[] = {
            {ui.label_13, "Calibration Varification No", ui.label},
            {ui.label_10, "Vehical ID NO", ui.label_2},
            {ui.label_11, "Calibration ID", ui.label_3},
            {ui.label_12, "ECU Name", ui.label_5},
            {ui.label_15, "Protocol", ui.label_7},
            {ui.label_14, "Bit Rate", ui.label_6},
            {ui.label_16, "Software Version", ui.label_8},
        };
        // Starting from the title's position makes the first caption prove that it lies below the
        // title.
        int previous_y = ui.label_4->y();
        for (const Row& r : rows) {
            QCOMPARE(r.caption->text(), QString(r.text));
            QCOMPARE(r.caption->font().pixelSize(), px_of_pt(12));
            QVERIFY(r.caption->font().bold());
            // Tests one alignment flag only. The label may carry others beside it.
            QVERIFY(r.caption->alignment() & Qt::AlignVCenter);
            QCOMPARE(r.value->text(), QString("NA"));
            QCOMPARE(r.value->font().pixelSize(), px_of_pt(11));
            QVERIFY(r.value->alignment() & Qt::AlignHCenter);
            // caption left of its value, rows top to bottom in this order
            QVERIFY(r.caption->x() < r.value->x());
            QVERIFY(r.caption->y() > previous_y);
            previous_y = r.caption->y();
        }
        QCOMPARE(ui.btnChkupdate->text(), QString("Check Update"));
        // indexOf() returns -1 for a widget that is not in the grid, and getItemPosition() then
        // leaves its outputs untouched. The row keeps -1 for the first lookup and 1 for the
        // second, so both comparisons fail as they should.
        int row = -1, col = -1, rs = 0, cs = 0;
        ui.gridLayout->getItemPosition(ui.gridLayout->indexOf(ui.frame_3), &row, &col, &rs, &cs);
        QCOMPARE(row, 1);
        ui.gridLayout->getItemPosition(ui.gridLayout->indexOf(ui.btnChkupdate), &row, &col, &rs,
                                       &cs);
        QCOMPARE(row, 2);
        // centred under the panel
        const int centre = ui.btnChkupdate->geometry().center().x();
        // Integer halving of odd and even widths can shift a centre by a pixel, hence the small
        // tolerance.
        QVERIFY(std::abs(centre - ui.frame_3->geometry().center().x()) <= 2);
        // Reached only when the checks above have passed, since a failed one returns from the
        // slot. A screenshot that cannot be saved fails the test too.
        QVERIFY(save_screenshot(window.get(), "layout_information_page.png"));
    }

    void login_page() {
        show_page(ui.page_7);
        // Fixed positions without overlap: the upper frame ends at 30 + 180 = 210, the lower one
        // starts at 260 and ends at 260 + 295 = 555, inside the 600-pixel height.
        QCOMPARE(ui.frame->geometry(), QRect(290, 30, 328, 180));
        QCOMPARE(ui.frame_2->geometry(), QRect(110, 260, 640, 295));
        // children() lists layouts and other objects as well as widgets, so the frame must not
        // have a layout yet either.
        QCOMPARE(ui.frame_2->children().size(), 0);  // empty until the keyboard arrives
        QCOMPARE(ui.lblUsername->text(), QString("Username"));
        QCOMPARE(ui.lblPassword->text(), QString("Password"));
        QCOMPARE(ui.btnlogin->text(), QString("Login"));
        QCOMPARE(ui.btnlogin->styleSheet(), QString(BTN_LOGIN_QSS));
        QCOMPARE(ui.page_7->styleSheet(), QString(LOGIN_PAGE_QSS));
        QVERIFY(ui.btneye->text().isEmpty());
        QCOMPARE(ui.btneye->iconSize(), QSize(35, 35));
        QCOMPARE(ui.horizontalLayout_pass->stretch(0), 8);
        QCOMPARE(ui.horizontalLayout_pass->stretch(1), 1);
        QCOMPARE(ui.horizontalLayout_user->stretch(0), 8);
        // order inside the frame: user name above password above the button
        QVERIFY(ui.lblUsername->y() < ui.ltdUsername->y());
        QVERIFY(ui.ltdUsername->y() < ui.lblPassword->y());
        QVERIFY(ui.ltdPassword->y() < ui.btnlogin->y());
        QVERIFY(ui.ltdPassword->x() < ui.btneye->x());

        // The eye icon is read from the working directory, which holds the shipped files.
        for (const char* f : {"image/show_hide_pass.png", "eye_open.png", "eye_off.png"}) {
            QVERIFY2(!QImage(QString::fromLatin1(f)).isNull(), f);
        }
        QCOMPARE(ui.btneye->icon().availableSizes(), QList<QSize>{QSize(35, 35)});

        // Field background is nearly opaque white; the login button is teal.
        const QColor field =
            pixel_of(window.get(), ui.ltdUsername,
                     QPoint(ui.ltdUsername->width() - 8, ui.ltdUsername->height() / 2));
        QVERIFY2(field.red() > 235 && field.green() > 235 && field.blue() > 235,
                 qPrintable(field.name()));
        // Four pixels in from the left edge, to hit the button's fill and not its caption.
        const QColor teal =
            pixel_of(window.get(), ui.btnlogin, QPoint(4, ui.btnlogin->height() / 2));
        QVERIFY2(teal.red() < 80 && teal.green() > 100 && teal.blue() > 100,
                 qPrintable(teal.name()));
        QVERIFY(save_screenshot(window.get(), "layout_login_page.png"));
    }

    // Reads properties only, not positions or pixels, so it does not matter which page is current.
    void settings_page_live_table() {
        QTableWidget* t = ui.tblLive;
        QCOMPARE(t->columnCount(), 4);
        const QStringList headers = {"Sr. No", "Parameter Name", "Status", "Live Page"};
        for (int c = 0; c < 4; ++c) {
            QCOMPARE(t->horizontalHeaderItem(c)->text(), headers[c]);
            QCOMPARE(t->horizontalHeaderItem(c)->font().pixelSize(), px_of_pt(9));
            QVERIFY(t->horizontalHeaderItem(c)->font().bold());
        }
        QCOMPARE(t->font().pixelSize(), px_of_pt(7));
        QCOMPARE(t->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QCOMPARE(t->autoScrollMargin(), 10);
        QVERIFY(t->alternatingRowColors());
        QCOMPARE(t->selectionBehavior(), QAbstractItemView::SelectRows);
        QVERIFY(t->horizontalHeader()->cascadingSectionResizes());
        QCOMPARE(t->horizontalHeader()->minimumSectionSize(), 31);
        QCOMPARE(t->horizontalHeader()->defaultSectionSize(), 90);
        // isHidden() reports an explicit hide. isVisible() would be false for any header on a page
        // that is not current, and would prove nothing here.
        QVERIFY(t->verticalHeader()->isHidden());
        QCOMPARE(t->verticalHeader()->minimumSectionSize(), 18);
        QCOMPARE(t->verticalHeader()->defaultSectionSize(), 30);
        QCOMPARE(ui.label_25->text(), QString("Live Page Settings"));
        QCOMPARE(ui.label_25->font().pixelSize(), px_of_pt(12));
    }

    void settings_page_right_tables() {
        // Holds what differs between the three tables. Everything they have in common is checked
        // in the loop itself.
        struct Table {
            QTableWidget* table;
            QLabel* title;
            const char* title_text;
            QStringList headers;
            int column_width;
        };
        const Table tables[] = {
            {ui.tblCan, ui.label_59, "CAN Port Settings", {"", "Parameter", "Value"}, 120},
            {ui.tblDtc, ui.label_22, "DTC Page Settings", {"Sr. No", "DTC Name", "Show DTC"}, 120},
            {ui.tblHome,
             ui.label_41,
             "Home Page Setting",
             {"Sr. No", "Sensor Names", "Digital OutPut", "Show On Home Page"},
             100},
        };
        // One below the smallest valid position, so a first title placed at y = 0 passes.
        int previous_y = -1;
        for (const Table& e : tables) {
            QTableWidget* t = e.table;
            const QString name = t->objectName();
            QCOMPARE(e.title->text(), QString(e.title_text));
            // Guards the loop below: horizontalHeaderItem() returns null for a column that does
            // not exist.
            QCOMPARE(t->columnCount(), e.headers.size());
            for (int c = 0; c < e.headers.size(); ++c) {
                QCOMPARE(t->horizontalHeaderItem(c)->text(), e.headers[c]);
                QCOMPARE(t->horizontalHeaderItem(c)->font().pixelSize(), px_of_pt(11));
                QVERIFY(t->horizontalHeaderItem(c)->font().bold());
            }
            QCOMPARE(t->font().pixelSize(), px_of_pt(10));
            QCOMPARE(t->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
            QCOMPARE(t->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
            QCOMPARE(t->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            QCOMPARE(t->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            // The size hint follows the contents, and with the Fixed vertical policy the table
            // takes that height. As both its scroll bars are off, scrolling is left to the
            // surrounding scrollArea.
            QCOMPARE(t->sizeAdjustPolicy(), QAbstractScrollArea::AdjustToContents);
            QCOMPARE(t->editTriggers(), QAbstractItemView::NoEditTriggers);
            QVERIFY(!t->hasAutoScroll());
            QVERIFY(t->alternatingRowColors());
            QCOMPARE(t->selectionBehavior(), QAbstractItemView::SelectRows);
            QVERIFY(t->horizontalHeader()->cascadingSectionResizes());
            QVERIFY(t->verticalHeader()->isHidden());
            QCOMPARE(t->horizontalHeader()->defaultSectionSize(), e.column_width);
            // title above its table, tables top to bottom in this order
            QVERIFY2(e.title->y() < t->y(), qPrintable(name));
            QVERIFY2(e.title->y() > previous_y, qPrintable(name));
            // Keeps the table's position, not the title's, so the next title must start below the
            // top of this table.
            previous_y = t->y();
        }
        QCOMPARE(ui.label_59->font().pixelSize(), px_of_pt(14));
        QCOMPARE(ui.tblCan->verticalHeader()->defaultSectionSize(), 35);
        QCOMPARE(ui.tblDtc->verticalHeader()->defaultSectionSize(), 35);
        QCOMPARE(ui.tblHome->horizontalHeader()->minimumSectionSize(), 32);
        QVERIFY(!ui.tblHome->horizontalHeader()->isSortIndicatorShown());
        QVERIFY(!ui.tblHome->horizontalHeader()->stretchLastSection());

        QVERIFY(ui.scrollArea->widgetResizable());
        QCOMPARE(ui.scrollArea->frameShape(), QFrame::NoFrame);
        QCOMPARE(ui.scrollArea->widget(), ui.scroll_settings_tables);
        // A hint of height 0 means the horizontal bar takes no room, while the vertical one below
        // is 8 pixels wide.
        QCOMPARE(ui.scrollArea->horizontalScrollBar()->sizeHint().height(), 0);
        QCOMPARE(ui.scrollArea->verticalScrollBar()->sizeHint().width(), 8);
        QVERIFY(ui.wdgt_setting_holder->y() < ui.scrollArea->y());
    }

    void settings_page_buttons_and_look() {
        // Needed because login_page() leaves page_7 current. The pixel samples below would
        // otherwise show that page.
        show_page(ui.page_6);
        QCOMPARE(ui.btnSave->text(), QString("Save"));
        QCOMPARE(ui.btnReload->text(), QString("Reload"));
        QCOMPARE(ui.btnSave->iconSize(), QSize(30, 30));
        QCOMPARE(ui.horizontalLayout_buttons->spacing(), 30);
        QCOMPARE(ui.verticalLayout_settings->stretch(0), 13);
        QCOMPARE(ui.verticalLayout_settings->stretch(1), 1);
        // Save right of the middle, Reload left of it, the gap between them 30 px
        const int middle = ui.page_6->width() / 2;
        // Save ends at the middle and Reload begins there, each with 2 pixels of tolerance, so
        // Save is the left button of the pair.
        QVERIFY(ui.btnSave->geometry().right() <= middle + 2);
        QVERIFY(ui.btnReload->geometry().left() >= middle - 2);
        // QRect::right() is left + width - 1, the last pixel inside, so the gap needs a further -
        // 1. With Save ending at 399 and Reload starting at 430, the gap is 430 - 399 - 1 = 30.
        QCOMPARE(ui.btnReload->geometry().left() - ui.btnSave->geometry().right() - 1, 30);
        // live table left of the scrolling column, both below the titles, buttons below all
        QVERIFY(ui.tblLive->geometry().right() < ui.scrollArea->geometry().left());
        QVERIFY(ui.btnSave->y() > ui.tblLive->geometry().bottom());

        const QColor save = pixel_of(window.get(), ui.btnSave, QPoint(4, ui.btnSave->height() / 2));
        QVERIFY2(save.red() < 80 && save.green() > 100, qPrintable(save.name()));
        const QColor reload =
            pixel_of(window.get(), ui.btnReload, QPoint(4, ui.btnReload->height() / 2));
        // Strong red, medium green and little blue describe a yellow to orange fill, which also
        // tells this button from the teal one.
        QVERIFY2(reload.red() > 230 && reload.green() > 160 && reload.blue() < 140,
                 qPrintable(reload.name()));
        // page background of the stack
        const QColor bg = pixel_of(window.get(), ui.page_6, QPoint(6, ui.page_6->height() - 6));
        // An exact match without tolerance, so the sample point, 6 pixels in from the lower left
        // corner, must stay free of other widgets.
        QCOMPARE(bg.name(), QString("#d9dede"));
        QVERIFY(save_screenshot(window.get(), "layout_settings_page_empty.png"));
    }

    // Overwrites one text of each kind (label, button, table header, window title) and expects a
    // single retranslateUi() call to restore them all.
    void retranslate_sets_the_texts_again() {
        ui.label_13->setText("changed");
        ui.btnSave->setText("changed");
        // The header item must already exist here. The check afterwards shows that its text is set
        // again and not only when the table is built.
        ui.tblDtc->horizontalHeaderItem(1)->setText("changed");
        window->setWindowTitle("changed");
        ui.retranslateUi(window.get());
        QCOMPARE(ui.label_13->text(), QString("Calibration Varification No"));
        QCOMPARE(ui.btnSave->text(), QString("Save"));
        QCOMPARE(ui.tblDtc->horizontalHeaderItem(1)->text(), QString("DTC Name"));
        QCOMPARE(window->windowTitle(), QString("Form"));
    }
};

// The .moc file is included after the class because a Q_OBJECT class defined in a .cpp file gets
// its meta-object code that way. Without it the program does not link.
STATION_TEST_MAIN(TestLayout)
#include "test_layout.moc"
