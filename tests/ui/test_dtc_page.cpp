// The DTC page on the real window: the read request and its overlay countdown, the tile
// grid built from replies, the clearing flow with its confirmation box, and the documents.
// Screenshots go to <build>/tests/ui/screenshots.
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "ui/pages/dtc/DTC_map.h"
#include "ui/pages/dtc/dynamic_DTCpage.h"
#include "ui/pages/dtc/pdf.h"
#include "ui/window/loading.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

namespace {

// Long enough for a busy machine; the overlay's own times are checked apart.
constexpr int kDeadlineMs = 10000;

// Sent payloads are compared with these as whole strings, so the order of the keys and the blanks
// after colons and commas are part of what is checked.
const std::string kIdle = R"({"TYP": 1, "CMD": 3})";
const std::string kRead = R"({"TYP": 1, "CMD": 1})";
const std::string kClear = R"({"TYP": 1, "CMD": 4})";

// Records when each message went out, counted from start().
class TimedPublisher : public CapturePublisher {
public:
    // Notes the time before the base class takes the message, so that at_ms[0] and at_ms[1] can be
    // read as the times of the first and second message. A message sent before start() gets -1.
    bool publish(const std::string& topic, const std::string& payload, int qos,
                 bool retain) override {
        at_ms.push_back(clock.isValid() ? clock.elapsed() : -1);
        return CapturePublisher::publish(topic, payload, qos, retain);
    }
    void start() { clock.start(); }
    QElapsedTimer clock;
    std::vector<qint64> at_ms;
};

// One tile as read back from its widgets, so that a test can state the whole grid as a plain list
// and compare it field by field.
struct Tile {
    int row;
    int column;
    QString title;        // rich text of the first label
    QString description;  // second label
};

// The title is compared as raw rich text, so colours and quotes must match to the character. The
// two-argument arg() fills both places in one pass; a percent sign inside the kind or the code is
// not taken for a place marker.
QString title_markup(const QString& kind, const QString& code) {
    return QStringLiteral("<b style='color:#333;'>%1</b> : <span style='color:blue;'>%2</span>")
        .arg(kind, code);
}

// Takes the expected text from the lookup itself, so a reworded table row does not break the tile
// rows that use it. The std::string between is needed because the lookup gives a string_view.
QString description_of(const char* code) {
    return QString::fromStdString(std::string(dtc_description(code)));
}

// What the answer helper saw of the confirmation box.
struct BoxSeen {
    // Stays false when no box came up before the click returned; the tests check it ahead of the
    // other fields, which would then be empty.
    bool found = false;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    // True when both pictures were written, the window with the box and the box alone. Without a
    // screenshot name it stays false, so a test compares it with whether it gave a name.
    bool screenshot_saved = false;
};

}  // namespace

// QObject has to be the first base, as moc requires. The window, its ui, the capturing client and
// the log come from the fixture. A test drives the page through button clicks, reply() and
// run_out_overlay(), then reads the result back with tiles(), the text helpers and the verify_
// methods.
class TestDtcPage : public QObject, public WindowFixture<TimedPublisher> {
    Q_OBJECT

private:
    // Built on ui->page_4, *client and *ui, so it is destroyed ahead of the window in both build()
    // and cleanup().
    std::unique_ptr<DynamicDTCPage> dtc;
    QStringList ticks;  // overlay texts recorded at each countdown tick

    // Looks the timer up by name on every call instead of keeping a pointer, since each overlay
    // brings its own timers. A timer that was merely stopped, or that still waits for
    // deleteLater(), would be found as well; null therefore means that the object is gone.
    QTimer* page_timer(const char* name) const {
        return dtc->findChild<QTimer*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    }

    QString overlay_text() const {
        return dtc->loading_overlay ? dtc->loading_overlay->message() : QString("<none>");
    }

    QString label_text() const {
        return dtc->no_dtc_label ? dtc->no_dtc_label->text() : QString("<none>");
    }

    QString failed_text() const {
        return dtc->failed_label ? dtc->failed_label->text() : QString("<none>");
    }

    // The verdict label: visible, 300 x 60, centred on the content widget, and its text
    // fits it on the screen.
    void verify_label_shown(const QString& text) {
        QCOMPARE(label_text(), text);
        QVERIFY(dtc->no_dtc_label->isVisible());
        const QWidget* content = dtc->content_widget;
        // The rectangle below is in the parent's coordinates, so it means the centre of the
        // content widget only if that is the parent. With a content widget of 881 x 600 the label
        // stands at x 440 - 150 = 290 and y 300 - 30 = 270.
        QCOMPARE(dtc->no_dtc_label->parentWidget(), content);
        QCOMPARE(dtc->no_dtc_label->geometry(),
                 QRect(content->width() / 2 - 150, content->height() / 2 - 30, 300, 60));
        QVERIFY(dtc->no_dtc_label->sizeHint().width() <= 300);
    }

    // Records the overlay text at every countdown tick, right after the page's own handler.
    bool record_ticks() {
        // The overlay must be open already: its countdown timer is what this connects to, and the
        // next overlay has another one, so a test calls this again after opening it.
        QTimer* countdown = page_timer(kDtcCountdownTimerName);
        if (countdown == nullptr) {
            return false;
        }
        ticks.clear();
        // Slots run in the order they were connected, and the page connected its own when it made
        // the timer. The text read here therefore already has the new number: the first entry for
        // a 20 s overlay ends in "(19s)".
        connect(countdown, &QTimer::timeout, this, [this] { ticks << overlay_text(); });
        return true;
    }

    // Runs the overlay's single-shot timer now instead of after its timeout_ms.
    bool run_out_overlay(int timeout_ms = kDtcReplyTimeoutMs) {
        QTimer* timer = page_timer(kDtcLoadingTimerName);
        // Running the timer out also checks the length of the wait: an overlay opened with another
        // timeout than the caller expects gives false here and fails the test.
        if (timer == nullptr || !timer->isSingleShot() || timer->interval() != timeout_ms) {
            return false;
        }
        // timeout is a private signal of QTimer, so it is raised by name. The direct connection
        // makes the page's handler finish before this returns, and the caller can check the end
        // state without waiting.
        return QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
    }

    // Calls the page's handler directly, with no broker and no event loop between, so the overlay
    // and the labels can be checked as soon as this returns. Of a long list, only the first tiles
    // are there by then.
    void reply(const std::string& text) { dtc->on_mqtt_response(ojson::parse(text)); }

    // The tests index the result and expect it row by row, left to right. A tile that lacks a
    // label still gives an entry with a marker text, so the count stays right and the text
    // comparison shows what is missing.
    QList<Tile> tiles() const {
        QList<Tile> out;
        const auto* scroll = dtc->content_widget->findChild<QScrollArea*>("dtcScroll");
        for (const GridCell& cell : grid_cells(scroll_grid(scroll))) {
            auto* title = cell.widget->findChild<QLabel*>("dtcTitle");
            auto* text = cell.widget->findChild<QLabel*>("dtcDescription");
            out.push_back({cell.row, cell.column, title ? title->text() : QString("<no title>"),
                           text ? text->text() : QString("<no description>")});
        }
        return out;
    }

    // Locked as every overlay of the window locks it.
    void verify_sidebar_locked(bool locked) {
        QCOMPARE(ui->sidebar_enabled, !locked);
        QCOMPARE(ui->listWidget->isEnabled(), !locked);
        QCOMPARE(ui->btnSetting->isEnabled(), !locked);
        for (int i = 0; i < ui->listWidget->count(); ++i) {
            // An item's own enabled flag is separate from isEnabled() of the list, so both must be
            // locked and both released. The cast gives QCOMPARE two arguments of the same type.
            QCOMPARE(bool(ui->listWidget->item(i)->flags() & Qt::ItemIsEnabled), !locked);
        }
    }

    void verify_loading(const QString& text) {
        QVERIFY(dtc->loading_active);
        QVERIFY(dtc->loading_overlay);
        QCOMPARE(dtc->loading_overlay->attached_widget(), dtc->content_widget);
        QVERIFY(dtc->loading_overlay->isVisible());
        QCOMPARE(dtc->loading_overlay->size(), QSize(881, 600));
        // Matches only until the first countdown tick: the overlay opens with an empty number,
        // "(s)", and the seconds appear after 1000 ms. Call this soon after the overlay opens.
        QCOMPARE(overlay_text(), text);
        QVERIFY(!dtc->content_widget->isEnabled());
        QVERIFY(!dtc->read_button->isEnabled());
        QVERIFY(!dtc->clear_button->isEnabled());
        QVERIFY(!dtc->wire_button->isEnabled());
        verify_sidebar_locked(true);
        // One overlay and one pair of timers, whatever ran before.
        QCOMPARE(dtc->content_widget->findChildren<LoadingWindow*>().size(), 1);
        QVERIFY(page_timer(kDtcCountdownTimerName));
        QCOMPARE(page_timer(kDtcCountdownTimerName)->interval(), 1000);
        QVERIFY(page_timer(kDtcLoadingTimerName));
    }

    // The overlay and both timers must be gone as objects, not just hidden or stopped, or the next
    // verify_loading() could count two overlays. The clear button is left out because its state
    // depends on how the wait ended; the tests check it themselves.
    void verify_idle() {
        QVERIFY(!dtc->loading_active);
        QVERIFY(!dtc->loading_overlay);
        QVERIFY(dtc->content_widget->findChildren<LoadingWindow*>().isEmpty());
        QVERIFY(dtc->content_widget->isEnabled());
        QVERIFY(page_timer(kDtcLoadingTimerName) == nullptr);
        QVERIFY(page_timer(kDtcCountdownTimerName) == nullptr);
        verify_sidebar_locked(false);
        QVERIFY(dtc->wire_button->isEnabled());
    }

    // Answers the next modal box with `answer`, after noting what it shows and, when a
    // name is given, saving the window with the box drawn where it stands.
    void answer_next_box(QMessageBox::StandardButton answer, BoxSeen* seen,
                         const QString& screenshot = QString()) {
        // Must be armed before the click that opens the box. The modal box holds up that click in
        // an event loop of its own, and this timer, running inside that loop, is what answers it.
        // The result is written through seen, which has to live until then.
        auto* poll = new QTimer(this);
        auto* since = new QElapsedTimer();
        since->start();
        connect(poll, &QTimer::timeout, this, [this, poll, since, answer, seen, screenshot] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) {
                // Without this limit the timer would go on polling for a box that does not come,
                // and could answer one opened by a later step.
                if (since->elapsed() > kDeadlineMs) {
                    poll->deleteLater();
                    delete since;
                }
                return;
            }
            // Stopped first, so that no second tick handles the same box. The timer is released
            // with deleteLater() because this code runs inside its own signal; since has no parent
            // and is deleted by hand on both ways out.
            poll->stop();
            poll->deleteLater();
            delete since;
            seen->found = true;
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->buttons = box->standardButtons();
            if (!screenshot.isEmpty()) {
                seen->screenshot_saved = save_screenshot_with(window.get(), box, screenshot) &&
                                         save_screenshot(box, "dtc_confirm_box_only.png");
            }
            // The last step on purpose: the click closes the box and lets the caller's own click
            // return, so everything wanted from the box has to be read before it.
            box->button(answer)->click();
        });
        poll->start(20);
    }

    // Once the event loop has laid out the new grid, as on the screen: every tile styled
    // and its texts whole; the failed label, when shown, above the tiles across the page.
    void verify_tiles_read_whole(bool failed_shown) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        for (QFrame* tile : dtc->content_widget->findChildren<QFrame*>("dtcTile")) {
            QCOMPARE(tile->styleSheet(), QString(FRAME_STYLE));
            QVERIFY(tile->width() >= 200 && tile->height() >= 120);
            for (QLabel* text : tile->findChildren<QLabel*>()) {
                // pixelSize() gives -1 for a font set in points, so this checks the unit as well
                // as the size.
                QCOMPARE(text->font().pixelSize(), px_of_pt(12));
                QVERIFY(text->font().bold());
                // Every text reads whole: not wider than its label, and the labels fit
                // inside their tile.
                QVERIFY(tile->rect().contains(text->geometry()));
                if (text->objectName() == "dtcTitle") {
                    QVERIFY(text->sizeHint().width() <= text->width());
                }
            }
        }
        if (failed_shown) {
            QVERIFY(dtc->failed_label->isVisible());
            QCOMPARE(dtc->failed_label->parentWidget(), dtc->content_widget);
            QVERIFY(dtc->failed_label->width() >= dtc->failed_label->sizeHint().width());
            for (QFrame* tile : dtc->content_widget->findChildren<QFrame*>("dtcTile")) {
                // A tile's own position is relative to its parent inside the scroll area. mapTo()
                // turns it into the content widget's coordinates, which are those of the failed
                // label.
                QVERIFY(tile->mapTo(dtc->content_widget, QPoint(0, 0)).y() >=
                        dtc->failed_label->geometry().bottom());
            }
        }
    }

    // Three stored, two pending and two permanent codes. P0301 comes under two kinds and counts
    // twice, which makes seven tiles in rows of 3, 3 and 1.
    void show_seven_tiles() {
        reply(R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": ["P0171", "P0301", "P0420"],
                  "PNDDTC": ["P0700", "U0100"], "PRMDTC": ["P0301", "P3FFF"]}})");
    }

private slots:
    // The window with the DTC page current, or, as at start, another page.
    void build(bool dtc_page_current) {
        // The old page goes before the window and the ui it was built on. Although build() stands
        // among the private slots, Qt Test does not run it as a test, because it takes an
        // argument.
        dtc.reset();
        window.reset();
        ui.reset();
        make_window();
        // Starts unlocked, so that verify_sidebar_locked(false) holds until an overlay or a
        // document page locks it.
        ui->sidebar_enabled = true;
        StationPaths paths;
        // Both paths lie in the directory made by make_dir(). Only tile_and_wire_open_documents()
        // puts a configuration and documents there; the other tests run without them.
        paths.config = dir->filePath("config.json").toStdString();
        paths.dtc_docs = dir->filePath("dtc").toStdString();
        dtc = std::make_unique<DynamicDTCPage>(ui->page_4, *client, *ui, paths);
        ui->stackedWidget->setCurrentWidget(dtc_page_current ? ui->page_4 : ui->page_2);
        QVERIFY(show_window());
    }

    // Qt Test calls this before each test function and again before each data row, so every row
    // gets a fresh page and an empty list of sent messages. make_dir() must precede build(), which
    // forms its paths from dir.
    void init() {
        set_fi(0);  // an ECU answers, unless a test says otherwise
        QVERIFY(make_dir());
        capture_log();
        build(true);
    }
    // Runs after a failed test too. It puts back the value that no_ecu_says_so_at_once() changes,
    // and releases the page before the window.
    void cleanup() {
        set_fi(0);
        dtc.reset();
        drop_window();
    }

    void layout_and_nothing_sent() {
        struct Row {
            QPushButton* button;
            const char* text;
            QSize size;
        };
        const Row rows[] = {{dtc->read_button, "Read DTC", {120, 40}},
                            {dtc->clear_button, "Clear DTC", {120, 40}},
                            {dtc->wire_button, "Wire Diagram", {140, 40}}};
        QList<int> xs;
        for (const Row& row : rows) {
            QCOMPARE(row.button->text(), QString(row.text));
            QCOMPARE(row.button->size(), row.size);
            QCOMPARE(row.button->styleSheet(), QString(btnstyle));
            QVERIFY(row.button->isVisible());
            xs << row.button->x();
        }
        // In one row, left to right, 30 px apart, centred on the page.
        QCOMPARE(dtc->read_button->y(), dtc->wire_button->y());
        QCOMPARE(xs[1] - (xs[0] + 120), 30);
        QCOMPARE(xs[2] - (xs[1] + 120), 30);
        // With the first button at x, the others stand at x + 150 and x + 300, and the row ends at
        // x + 440. The middle is then (x + x + 300 + 140) / 2 = x + 220. The 2 px allowed below
        // cover the rounding of halves.
        const int centre = (xs[0] + xs[2] + 140) / 2;
        QVERIFY2(qAbs(centre - ui->page_4->width() / 2) <= 2, qPrintable(QString::number(centre)));
        QVERIFY(dtc->read_button->y() > dtc->content_widget->geometry().bottom());
        QVERIFY(client->sent.empty());
    }

    // No ECU known: the page says so at once, asks nothing and locks nothing.
    void no_ecu_says_so_at_once() {
        // init() has already built a page for an ECU that answers, so the value is changed and the
        // page built again.
        set_fi(1);
        // As the sidebar does it on a page never shown before: the read first, then the
        // page becomes current and gets its size.
        build(false);
        dtc->load_dtc_info(0);
        ui->stackedWidget->setCurrentWidget(ui->page_4);
        // These events give the page its size. The label was asked for earlier, and
        // verify_label_shown() needs it centred on the content widget as it is now.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        verify_idle();
        QVERIFY(!dtc->loading_overlay);
        verify_label_shown("ECU did not answer");
        QVERIFY(!dtc->clear_button->isEnabled());
        QVERIFY(dtc->read_button->isEnabled());
        QVERIFY(save_screenshot(window.get(), "dtc_no_answer.png"));
        QVERIFY(client->sent.empty());
    }

    void read_sends_idle_then_read() {
        // Started just before the click, so both times below count from the press.
        client->start();
        dtc->read_button->click();
        verify_loading("Fetching DTC Codes... (s)");
        QTRY_COMPARE_WITH_TIMEOUT(client->sent.size(), size_t(2), kDeadlineMs);
        QCOMPARE(client->payloads(), (std::vector<std::string>{kIdle, kRead}));
        for (const auto& sent : client->sent) {
            QCOMPARE(sent.topic, std::string("dt/ui_to_app/cmd"));
            QCOMPARE(sent.qos, 0);
            QVERIFY(!sent.retain);
        }
        // Only lower bounds: a busy machine may send late, but neither message may go out early.
        // Both times count from the click, so the read follows the idle command by roughly 100 ms.
        // The 5 ms below the round figures allow for a timer that fires slightly early.
        QVERIFY2(client->at_ms[0] >= 95, qPrintable(QString::number(client->at_ms[0])));
        QVERIFY2(client->at_ms[1] >= 195, qPrintable(QString::number(client->at_ms[1])));
        verify_loading("Fetching DTC Codes... (s)");
        // The wait outlasts app's three 10 s waits on a silent ECU.
        QVERIFY(record_ticks());
        QTRY_VERIFY_WITH_TIMEOUT(!ticks.isEmpty(), kDeadlineMs);
        // 39 after the first second means a wait of 40 s, which leaves 10 s beyond the 3 x 10 s
        // named above.
        QCOMPARE(ticks.first(), QString("Fetching DTC Codes... (39s)"));
        QVERIFY(save_screenshot(window.get(), "dtc_countdown.png"));
        // No reply at all is no all-clear either.
        QVERIFY(run_out_overlay());
        verify_idle();
        verify_label_shown("ECU did not answer");
        QVERIFY(!dtc->clear_button->isEnabled());
    }

    void reply_builds_tiles_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QList<Tile>>("expected");
        QTest::addColumn<QStringList>("combined");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("failed");
        QTest::addColumn<QString>("screenshot");

        QTest::newRow("one pending code")
            << R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": [], "PNDDTC": ["P0301"], "PRMDTC": []}})"
            << QList<Tile>{{0, 0, title_markup("Pending", "P0301"), "Cylinder 1 Misfire Detected"}}
            << QStringList{"P0301"} << "<none>"
            << "<none>"
            << "";
        // This reply leaves out the pending and permanent lists altogether, which must count as no
        // codes of those kinds and not as a broken reply.
        QTest::newRow("code without a description")
            << R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": ["P3FFF"]}})"
            << QList<Tile>{{0, 0, title_markup("Stored", "P3FFF"), "Please refer DTC Document"}}
            << QStringList{"P3FFF"} << "<none>"
            << "<none>"
            << "";
        // A code reported under two kinds is not merged: it takes two places in the grid and
        // stands twice in the combined list.
        QTest::newRow("stored and permanent: two tiles")
            << R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": ["P0420"], "PRMDTC": ["P0420"]}})"
            << QList<Tile>{{0, 0, title_markup("Stored", "P0420"), description_of("P0420")},
                           {0, 1, title_markup("Permanent", "P0420"), description_of("P0420")}}
            << QStringList{"P0420", "P0420"} << "<none>"
            << "<none>"
            << "";
        // Code number i, counted from 0 over stored, pending and permanent in turn, goes to row i
        // / 3 and column i % 3. The seventh, i = 6, starts row 2.
        QTest::newRow("seven codes in rows of 3, 3, 1")
            << R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": ["P0171", "P0301", "P0420"],
                  "PNDDTC": ["P0700", "U0100"], "PRMDTC": ["P0301", "P3FFF"]}})"
            << QList<Tile>{{0, 0, title_markup("Stored", "P0171"), description_of("P0171")},
                           {0, 1, title_markup("Stored", "P0301"), description_of("P0301")},
                           {0, 2, title_markup("Stored", "P0420"), description_of("P0420")},
                           {1, 0, title_markup("Pending", "P0700"), description_of("P0700")},
                           {1, 1, title_markup("Pending", "U0100"), description_of("U0100")},
                           {1, 2, title_markup("Permanent", "P0301"), description_of("P0301")},
                           {2, 0, title_markup("Permanent", "P3FFF"), "Please refer DTC Document"}}
            << QStringList{"P0171", "P0301", "P0420", "P0700", "U0100", "P0301", "P3FFF"}
            << "<none>"
            << "<none>"
            << "dtc_tiles.png";
        // Three lists that were read and are empty: the one case here that may say there are no
        // codes.
        QTest::newRow("no codes")
            << R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": [], "PNDDTC": [], "PRMDTC": []}})"
            << QList<Tile>{} << QStringList{} << "No DTC found"
            << "<none>"
            << "dtc_no_dtc_found.png";
        // An error reply has no code lists either, but that must not pass for an empty result, so
        // the label says that the ECU did not answer.
        QTest::newRow("error reply NORES: nothing answered")
            << R"({"TYP": 1, "CMD": 1, "ERROR": 1, "DATA": {"msg": "NORES"}})" << QList<Tile>{}
            << QStringList{} << "ECU did not answer"
            << "<none>"
            << "";
        QTest::newRow("error reply COMER: no ECU detected")
            << R"({"TYP": 1, "CMD": 1, "ERROR": 1, "DATA": {"msg": "COMER"}})" << QList<Tile>{}
            << QStringList{} << "ECU did not answer"
            << "<none>"
            << "";
        // The empty stored list means nothing here, since FAILED names that kind. The pending tile
        // is still shown, with the notice beside it.
        QTest::newRow("stored kind failed beside a pending code")
            << R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": [], "PNDDTC": ["P0301"],
                  "PRMDTC": [], "FAILED": ["STRDTC"]}})"
            << QList<Tile>{{0, 0, title_markup("Pending", "P0301"), "Cylinder 1 Misfire Detected"}}
            << QStringList{"P0301"} << "<none>"
            << "Stored codes could not be read"
            << "dtc_stored_failed.png";
        // The notice names the kinds in the page's order, not in that of FAILED, and passes over
        // the unknown "OTHER". With kinds unread, the empty lists must not bring up "No DTC
        // found".
        QTest::newRow("two kinds failed, none held a code")
            << R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": [], "PNDDTC": [], "PRMDTC": [],
                  "FAILED": ["PRMDTC", "OTHER", "STRDTC"]}})"
            << QList<Tile>{} << QStringList{} << "<none>"
            << "Stored and permanent codes could not be read"
            << "dtc_two_kinds_failed.png";
        QTest::newRow("every kind failed")
            << R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": [], "PNDDTC": [], "PRMDTC": [],
                  "FAILED": ["STRDTC", "PNDDTC", "PRMDTC"]}})"
            << QList<Tile>{} << QStringList{} << "<none>"
            << "Stored, pending and permanent codes could not be read"
            << "";
    }
    void reply_builds_tiles() {
        QFETCH(QString, message);
        QFETCH(QList<Tile>, expected);
        QFETCH(QStringList, combined);
        QFETCH(QString, label);
        QFETCH(QString, failed);
        QFETCH(QString, screenshot);

        // Each row goes through a real read first, so the same reply also has to close the
        // overlay, remove its timers and unlock the sidebar.
        dtc->load_dtc_info(0);
        verify_loading("Fetching DTC Codes... (s)");
        reply(message.toStdString());
        verify_idle();

        const QList<Tile> got = tiles();
        // Checked before the loop, which uses the same index for both lists and would run past the
        // end of the shorter one.
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].row, expected[i].row);
            QCOMPARE(got[i].column, expected[i].column);
            QCOMPARE(got[i].title, expected[i].title);
            QCOMPARE(got[i].description, expected[i].description);
        }
        // The page keeps three lists and a joined one. Both forms are compared with the same
        // expected list, so they cannot drift apart.
        QCOMPARE(dtc->str_dtc + dtc->pnd_dtc + dtc->prm_dtc, combined);
        QCOMPARE(dtc->dtc_data, combined);
        QCOMPARE(label_text(), label);
        if (label != "<none>") {
            verify_label_shown(label);
        }
        QCOMPARE(failed_text(), failed);
        // Codes may be there when a kind could not be read: clearing stays possible.
        QCOMPARE(dtc->clear_button->isEnabled(), !expected.isEmpty() || failed != "<none>");
        QVERIFY(dtc->read_button->isEnabled());

        verify_tiles_read_whole(failed != "<none>");
        if (!screenshot.isEmpty()) {
            QVERIFY(save_screenshot(window.get(), screenshot));
        }
        // The next read starts clean: no verdict of the last reply stays.
        dtc->load_dtc_info(0);
        QVERIFY(!dtc->failed_label);
        QVERIFY(!dtc->no_dtc_label);
    }

    // A long list is built a batch per turn of the event loop: the first tiles at once,
    // the rest later, all in their places; a newer reply stops the older one's batches.
    void long_reply_built_in_batches() {
        const int kCodes = 384;
        ojson stored = ojson::array();
        for (int i = 0; i < kCodes; ++i) {
            // Four hexadecimal digits in capitals: 0 gives P0000 and the last one, 383, gives
            // P017F. All codes differ, so a tile in the wrong place shows up in its title.
            stored.push_back(
                QStringLiteral("P%1").arg(i, 4, 16, QLatin1Char('0')).toUpper().toStdString());
        }
        dtc->on_mqtt_response({{"TYP", 1}, {"CMD", 1}, {"DATA", {{"STRDTC", stored}}}});
        const int at_once = tiles().size();
        // No event loop has run since the reply, so this is the first batch alone: some tiles, but
        // not all 384.
        QVERIFY2(at_once > 0 && at_once < kCodes, qPrintable(QString::number(at_once)));
        QTRY_COMPARE_WITH_TIMEOUT(tiles().size(), kCodes, kDeadlineMs);
        const QList<Tile> got = tiles();
        for (int i = 0; i < kCodes; ++i) {
            QCOMPARE(got[i].row, i / 3);
            QCOMPARE(got[i].column, i % 3);
            QVERIFY2(got[i].title.contains(QString::fromStdString(stored[i].get<std::string>())),
                     qPrintable(got[i].title));
        }

        // The short reply follows with no turn of the event loop between, so the long list still
        // has batches waiting when it is replaced.
        dtc->on_mqtt_response({{"TYP", 1}, {"CMD", 1}, {"DATA", {{"STRDTC", stored}}}});
        show_seven_tiles();
        // The batches of the replaced list would add tiles from the next turn on.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(tiles().size(), 7);
    }

    // A reply that comes after the wait has ended is still taken: its tiles replace the verdict
    // label, although no overlay is open any more.
    void reply_after_overlay_ran_out() {
        dtc->load_dtc_info(0);
        QVERIFY(run_out_overlay());
        QCOMPARE(label_text(), QString("ECU did not answer"));
        reply(R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": ["P0171"], "PNDDTC": ["P0301"]}})");
        QVERIFY(!dtc->no_dtc_label);
        QCOMPARE(tiles().size(), 2);
        QVERIFY(dtc->clear_button->isEnabled());
        verify_idle();
    }

    void broken_reply_closes_overlay() {
        dtc->load_dtc_info(0);
        // Valid JSON of the wrong shape: STRDTC is a text where a list belongs. The page must log
        // it and unlock itself, showing neither tiles nor a verdict.
        reply(R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": "P0301"}})");
        verify_idle();
        // The searched text stops before the reason, so the wording of the error that follows is
        // not fixed by this test.
        QCOMPARE(log->count("[DynamicDTCPage] ❌ Failed to process DTC data: "), 1);
        QVERIFY(tiles().isEmpty());
        QVERIFY(!dtc->no_dtc_label);
    }

    void other_messages_only_remove_label() {
        dtc->load_dtc_info(0);
        QVERIFY(run_out_overlay());
        QVERIFY(dtc->no_dtc_label);
        show_seven_tiles();
        // A TYP 1 / CMD 2 message is not a DTC reply: the tiles stay, the label goes.
        dtc->load_dtc_info(0);
        QVERIFY(run_out_overlay());
        // The message carries a stored code under command 2. str_dtc staying empty shows that the
        // page goes by the command and does not take codes from any message that has them.
        reply(R"({"TYP": 1, "CMD": 2, "DATA": {"STRDTC": ["P0171"]}})");
        QVERIFY(!dtc->no_dtc_label);
        QVERIFY(tiles().isEmpty());
        QVERIFY(dtc->str_dtc.isEmpty());
    }

    void confirm_not_yes_changes_nothing_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("No") << int(QMessageBox::No) << "dtc_confirm_clear.png";
        QTest::newRow("Cancel") << int(QMessageBox::Cancel) << "";
    }
    void confirm_not_yes_changes_nothing() {
        QFETCH(int, answer);
        QFETCH(QString, screenshot);
        show_seven_tiles();
        BoxSeen seen;
        answer_next_box(QMessageBox::StandardButton(answer), &seen, screenshot);
        dtc->clear_button->click();
        // click() returns once the box is closed, so seen is already filled here.
        QVERIFY(seen.found);
        QCOMPARE(seen.title, QString("Confirm Clear DTC"));
        QCOMPARE(seen.text,
                 QString("Are you sure you want to clear all Diagnostic Trouble Codes?"));
        QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        QCOMPARE(seen.screenshot_saved, !screenshot.isEmpty());
        QVERIFY(client->sent.empty());
        QCOMPARE(tiles().size(), 7);
        QVERIFY(dtc->clear_button->isEnabled());
        verify_idle();
    }

    void confirm_yes_clears_then_cleared_notice() {
        show_seven_tiles();
        BoxSeen seen;
        answer_next_box(QMessageBox::Yes, &seen);
        dtc->clear_button->click();
        QVERIFY(seen.found);
        // The clear command is out as soon as the click returns and has no idle command before it,
        // unlike a read, which sends two messages after a delay.
        QCOMPARE(client->payloads(), std::vector<std::string>{kClear});
        QCOMPARE(client->sent[0].topic, std::string("dt/ui_to_app/cmd"));
        verify_loading("Clearing DTC Codes.. (s)");
        // The codes leave the page when the clear is sent, not when it is confirmed.
        QVERIFY(tiles().isEmpty());
        QVERIFY(dtc->str_dtc.isEmpty() && dtc->dtc_data.isEmpty());
        // Kept to show below that the second overlay brings a timer of its own and does not go on
        // with the first one's wait.
        QTimer* first_timer = page_timer(kDtcLoadingTimerName);

        // app reports "DTC_CLEARED": a fresh 20 s overlay under the shell's text.
        dtc->_show_loading("clearing dtc codes..");
        verify_loading("clearing dtc codes.. (s)");
        QVERIFY(page_timer(kDtcLoadingTimerName) != first_timer);
        QVERIFY(record_ticks());
        QTRY_VERIFY_WITH_TIMEOUT(!ticks.isEmpty(), kDeadlineMs);
        QCOMPARE(ticks.first(), QString("clearing dtc codes.. (19s)"));

        // The overlay opened by _show_loading() waits 20 s, while the one opened by the clear
        // button has kDtcReplyTimeoutMs, so the expected time is given here.
        QVERIFY(run_out_overlay(20000));
        verify_idle();
        QCOMPARE(label_text(), QString("Cleared DTC codes..."));
        QVERIFY(!dtc->clear_button->isEnabled());
        QVERIFY(dtc->read_button->isEnabled());
        QVERIFY(save_screenshot(window.get(), "dtc_cleared.png"));
        // Only the clear went out; the clearing overlay asks for nothing.
        QCOMPARE(client->sent.size(), size_t(1));
    }

    // A clear that app never confirmed is not reported as done: neither when the wait runs
    // out nor when app reports the failure ("NORES" for command 4).
    void clear_not_confirmed_data() {
        // The two endings differ in the clear button: after silence it is off, after a reported
        // failure it stays on and the clear can be tried again.
        QTest::addColumn<bool>("nores");
        QTest::addColumn<bool>("clear_enabled");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("wait runs out") << false << false << "";
        QTest::newRow("app reports NORES") << true << true << "dtc_clear_not_confirmed.png";
    }
    void clear_not_confirmed() {
        QFETCH(bool, nores);
        QFETCH(bool, clear_enabled);
        QFETCH(QString, screenshot);
        show_seven_tiles();
        BoxSeen seen;
        answer_next_box(QMessageBox::Yes, &seen);
        dtc->clear_button->click();
        QVERIFY(seen.found);
        verify_loading("Clearing DTC Codes.. (s)");
        if (nores) {
            // Command 4 ties the failure to the clear. The same "NORES" under command 1 gives "ECU
            // did not answer".
            reply(R"({"TYP":1,"CMD":4,"ERROR":1,"DATA":{"msg":"NORES"}})");
        } else {
            QVERIFY(run_out_overlay());
        }
        verify_idle();
        verify_label_shown("Clear not confirmed");
        QVERIFY(tiles().isEmpty());
        QCOMPARE(dtc->clear_button->isEnabled(), clear_enabled);
        QVERIFY(dtc->read_button->isEnabled());
        if (!screenshot.isEmpty()) {
            QVERIFY(save_screenshot(window.get(), screenshot));
        }
        // The one message is the clear itself: neither ending sends it again or starts a read.
        QCOMPARE(client->sent.size(), size_t(1));
    }

    void overlay_runs_out_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("label");
        QTest::newRow("fetching") << "Fetching DTC Codes..."
                                  << "ECU did not answer";
        QTest::newRow("connecting") << "Connecting to ECU..."
                                    << "ECU did not answer";
        // The words alone do not settle the verdict: an overlay with this text opened by the clear
        // button ends in "Clear not confirmed", as clear_not_confirmed() checks.
        QTest::newRow("clearing text in another case") << "Clearing DTC Codes.."
                                                       << "Cleared DTC codes...";
        QTest::newRow("cleared report") << "clearing dtc codes.."
                                        << "Cleared DTC codes...";
        // The blanks are passed over only when the ending is chosen; the overlay still shows the
        // message with them, which verify_loading() compares in full.
        QTest::newRow("blanks around") << "  Clearing dtc codes..  "
                                       << "Cleared DTC codes...";
        // Three dots instead of two: apart from case and outer blanks the text has to match
        // exactly, so this one ends like any other wait.
        QTest::newRow("other clearing text") << "Clearing DTC Codes..."
                                             << "ECU did not answer";
    }
    // The overlay as the shell opens it, with its default 20 s.
    void overlay_runs_out() {
        QFETCH(QString, message);
        QFETCH(QString, label);
        dtc->_show_loading(message);
        verify_loading(message + " (s)");
        QVERIFY(run_out_overlay(20000));
        verify_idle();
        QCOMPARE(label_text(), label);
        QVERIFY(!dtc->clear_button->isEnabled());
    }

    void tile_and_wire_open_documents() {
        // Engine_type under can_port names the folder inside dtc_docs, and the code names the file
        // in it, so the two steps below have to use the same folder name as this line.
        QVERIFY(
            write_text(dir->filePath("config.json"), R"({"can_port": {"Engine_type": "Maruti"}})"));
        QVERIFY(QDir().mkpath(dir->filePath("dtc/Maruti")));
        const QString sample = QFINDTESTDATA("../../configs/dtc/Maruti/P0301.pdf");
        // QFINDTESTDATA gives an empty string when the file is not found. Checking it here tells a
        // missing sample from a failed copy.
        QVERIFY(!sample.isEmpty());
        QVERIFY(QFile::copy(sample, dir->filePath("dtc/Maruti/P0301.pdf")));

        reply(R"({"TYP": 1, "CMD": 1, "DATA": {"PNDDTC": ["P0301"]}})");
        QFrame* tile = dtc->content_widget->findChild<QFrame*>("dtcTile");
        QVERIFY(tile);
        // On the description: a double-click anywhere on the tile counts.
        QLabel* text = tile->findChild<QLabel*>("dtcDescription");
        // The label's geometry is relative to the tile, and so is the position that mouseDClick()
        // takes for it.
        QTest::mouseDClick(tile, Qt::LeftButton, {}, text->geometry().center());
        QVERIFY(dtc->info_page);
        QCOMPARE(dtc->info_page->parentWidget(), ui->page_4);
        QVERIFY(dtc->info_page->isVisible());
        QVERIFY(dtc->info_page->findChild<PDFViewer*>());
        QVERIFY(!ui->sidebar_enabled);
        // Deleting the page turns the guarded pointer null, so the check after the next click can
        // pass only for a newly opened page.
        delete dtc->info_page.data();

        dtc->wire_button->click();
        QVERIFY(dtc->info_page);
        QVERIFY(dtc->info_page->isVisible());
        // No Wire.pdf in the make's folder here.
        QVERIFY(dtc->info_page->findChild<PDFViewer*>() == nullptr);
        // The notice may be in any label of the page, so all of them are looked through and one
        // match is enough.
        bool missing_shown = false;
        for (QLabel* label : dtc->info_page->findChildren<QLabel*>()) {
            missing_shown |= label->text() == "No PDF available for Wire";
        }
        QVERIFY(missing_shown);
    }
};

// Sets the station's font before the tests run. The checks that titles and labels fit their widths
// depend on its metrics.
STATION_TEST_MAIN(TestDtcPage)
#include "test_dtc_page.moc"
