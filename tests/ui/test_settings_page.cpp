// The settings page on the real window: opening it after a login, its four tables, the
// save with its two checks, the file it writes and the messages it sends. Screenshots
// go to <build>/tests/ui/screenshots.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScroller>
#include <QScrollerProperties>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "table_fit.h"
#include "ui/settings/settings.h"
#include "ui/window/loading.h"
#include "ui/window/styles.h"
#include "ui/window/toggle_button.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

namespace {

constexpr int kDeadlineMs = 10000;
// reopen_page() counts this line in the log to learn that a load has finished. If the program's
// text changes and this one does not, the helpers that open the page run into their deadline.
constexpr char kTablesLoaded[] = "[Home Settings] Table loaded successfully.";

// What one save sends, in this order. The tests compare the whole list, so a missing, extra or
// reordered message fails. The last two literals have no comma between them and form one string,
// which makes three messages.
const std::vector<std::string> kSaveMessages = {
    R"({"TYP": 1, "CMD": 10})",
    R"({"TYP": 2, "CMD": 1})",
    R"({"TYP": 2, "CMD": 1, "DATA": {"method": "status", "params": {"msgid": "do_val", )"
    R"("DO": {"DO0": 1, "DO1": 1, "DO2": 1, "DO3": 1, "DO4": 1, "DO5": 1, "DO6": 1, "DO7": 1}}}})",
};

// Null when the row has no switch. Most tests use the result directly and so rely on open_page()
// or load_live_settings() having built the rows.
ToggleButton* live_switch(const Ui_Form& ui, int row) {
    QWidget* cell = ui.tblLive->cellWidget(row, 3);
    return cell ? cell->findChild<ToggleButton*>() : nullptr;
}

// Serves two tables whose tick boxes are in different columns: column 2 in tblDtc and column 3 in
// tblHome.
QCheckBox* tick(QTableWidget* table, int row, int column) {
    QWidget* cell = table->cellWidget(row, column);
    return cell ? cell->findChild<QCheckBox*>() : nullptr;
}

// The combo box is itself the cell widget, without a container around it, so a cast is enough.
// Rows 0 to 3 are padding, baud rate, CAN type and engine type.
QComboBox* choice(const Ui_Form& ui, int row) {
    return qobject_cast<QComboBox*>(ui.tblCan->cellWidget(row, 2));
}

QString cell_label(QTableWidget* table, int row, int column) {
    QWidget* cell = table->cellWidget(row, column);
    QLabel* label = cell ? cell->findChild<QLabel*>() : nullptr;
    return label ? label->text() : QString("<none>");
}

// A small configuration: every kind of member the save must keep or change.
const char kFixture[] = R"({
  "can_port": {"Engine_type": "Mahindra", "padding": 85, "BR": 250000, "Can_Type": "CANFD"},
  "show_dtc": {"PRMDTC": 0, "STRDTC": 1},
  "live_page": {
    "sensors": [
      {"name": "ENGLD", "fname": "Engine Load", "unit": "%", "show": 1},
      {"show": 1, "name": "COLTMP", "fname": "Température", "unit": "°C"},
      {"name": "ENGRPM", "fname": "Engine RPM", "unit": "rpm"}
    ],
    "sensor_count": 3
  },
  "Mahindra": {"sensors": [
    {"id": 1, "name": "Engine Rpm", "show": 1},
    {"id": 2, "name": "Coolant", "show": 1},
    {"id": 3, "name": "Speed", "show": 0},
    {"id": 4, "name": "Load", "show": 1},
    {"id": 5, "name": "Throttle", "show": 1}
  ]},
  "Maruti": {"sensors": [{"name": "M1", "show": 0}], "sensor_count": 1},
  "note": ["kept", {}]
})";

// kFixture saved after the edits of the save case: the members the page shows changed,
// every other member kept in its place.
const std::string kFixtureSaved =
    "{\n"
    "  \"can_port\": {\n"
    "    \"padding\": 85,\n"
    "    \"BR\": 250000,\n"
    "    \"Can_Type\": \"CANFD\",\n"
    "    \"Engine_type\": \"Mahindra\"\n"
    "  },\n"
    "  \"show_dtc\": {\n"
    "    \"STRDTC\": 1,\n"
    "    \"PNDDTC\": 0,\n"
    "    \"PRMDTC\": 0\n"
    "  },\n"
    "  \"live_page\": {\n"
    "    \"sensors\": [\n"
    "      {\n"
    "        \"name\": \"ENGLD\",\n"
    "        \"fname\": \"Engine Load\",\n"
    "        \"unit\": \"%\",\n"
    "        \"show\": 1\n"
    "      },\n"
    "      {\n"
    "        \"show\": 0,\n"
    "        \"name\": \"COLTMP\",\n"
    "        \"fname\": \"Temp\\u00e9rature\",\n"
    "        \"unit\": \"\\u00b0C\"\n"
    "      },\n"
    "      {\n"
    "        \"name\": \"ENGRPM\",\n"
    "        \"fname\": \"Engine RPM\",\n"
    "        \"unit\": \"rpm\",\n"
    "        \"show\": 1\n"
    "      }\n"
    "    ],\n"
    "    \"sensor_count\": 3\n"
    "  },\n"
    "  \"Mahindra\": {\n"
    "    \"sensors\": [\n"
    "      {\n"
    "        \"id\": 1,\n"
    "        \"name\": \"Engine Rpm\",\n"
    "        \"show\": 1\n"
    "      },\n"
    "      {\n"
    "        \"id\": 2,\n"
    "        \"name\": \"Coolant\",\n"
    "        \"show\": 1\n"
    "      },\n"
    "      {\n"
    "        \"id\": 3,\n"
    "        \"name\": \"Speed\",\n"
    "        \"show\": 1\n"
    "      },\n"
    "      {\n"
    "        \"id\": 4,\n"
    "        \"name\": \"Load\",\n"
    "        \"show\": 1\n"
    "      },\n"
    "      {\n"
    "        \"id\": 5,\n"
    "        \"name\": \"Throttle\",\n"
    "        \"show\": 0\n"
    "      }\n"
    "    ],\n"
    "    \"sensor_count\": 5\n"
    "  },\n"
    "  \"Maruti\": {\n"
    "    \"sensors\": [\n"
    "      {\n"
    "        \"name\": \"M1\",\n"
    "        \"show\": 0\n"
    "      }\n"
    "    ],\n"
    "    \"sensor_count\": 1\n"
    "  },\n"
    "  \"note\": [\n"
    "    \"kept\",\n"
    "    {}\n"
    "  ]\n"
    "}";

// A configuration whose save passes both checks, with can_port given: every make (and
// the unlisted "Tata") has four sensors shown.
std::string config_with_can_port(const std::string& can_port) {
    // The text of can_port is pasted in front of "live_page", so it must bring its own trailing
    // comma. An empty text leaves the member out altogether.
    ojson config = ojson::parse("{" + can_port + R"("live_page": {"sensors": [
        {"name": "ENGLD", "fname": "Load", "show": 1}]}})");
    // Four shown sensors are exactly the minimum of the home page check, and the one live sensor
    // above is the minimum of the live check once its status is 1.
    const ojson four_shown = ojson::parse(R"({"sensors": [{"name": "a", "show": 1},
        {"name": "b", "show": 1}, {"name": "c", "show": 1}, {"name": "d", "show": 1}]})");
    // "Tata" has its sensors in the file but is not among the choices of the CAN table, so a
    // configuration naming it can be opened and saved to try the fallback.
    for (const char* make : {"Mahindra", "Maruti", "Jeep", "Tata"}) {
        config[make] = four_shown;
    }
    return config.dump();
}

}  // namespace

// A test writes its files and opens the page through open_page(), changes widgets as an operator
// would, and saves by the button or by save_all_settings(). It then compares the file on disk, the
// messages recorded by the client, the log and the message boxes. The boxes are answered by a
// timer, because a modal box holds up the click that opened it.
class TestSettingsPage : public QObject, public WindowFixture<> {
    Q_OBJECT

private:
    QString config;    // the page's config.json
    QString ecu_info;  // the ECU information file app writes

    // Copies of what a box showed, taken while it is still open, since the box may be gone when
    // the test compares them.
    struct BoxSeen {
        QString title;
        QString text;
        // Used for comparison with the expected parent widget.
        QWidget* parent = nullptr;
        bool screenshot_saved = false;
    };
    // Every modal box of a test, answered with OK as soon as it shows; a box no test
    // expects then fails the test instead of blocking it.
    QList<BoxSeen> boxes;
    // Valid for one box: answer_box() clears it after taking the picture.
    QString box_screenshot;  // when set, the window with the next box drawn on it
    // Lives from init() to cleanup(). Its ticks are also delivered by the event loop that a modal
    // box runs, which is how a box gets answered while the test itself waits inside a click.
    QTimer* box_answerer = nullptr;

    void answer_box() {
        // The cast gives null when no modal widget is active or when it is not a message box, and
        // the tick then does nothing.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A box that is not visible yet is left for a later tick, so that a screenshot finds it on
        // the screen.
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        BoxSeen seen{box->windowTitle(), box->text(), box->parentWidget(), false};
        if (!box_screenshot.isEmpty()) {
            // The picture has to be taken before the click below closes the box.
            seen.screenshot_saved = save_screenshot_with(window.get(), box, box_screenshot);
            box_screenshot.clear();
        }
        boxes << seen;
        // Expects a box with an OK button, such as the warnings of the two checks.
        box->button(QMessageBox::Ok)->click();
    }

    // Builds the live table as the shell does at boot, then opens the page as the login
    // does and waits for its four tables.
    // The statuses reach the page only through the ECU information file, as app saves it.
    bool open_page(const std::string& text, const std::vector<ojson>& statuses) {
        // Both files must be on disk before the page opens, because setup_settings_page() gets
        // their paths and not their contents.
        if (!write_text(config, text) || !write_ecu_info(statuses)) {
            return false;
        }
        // The live table has to exist first: opening the page refreshes the status of its rows but
        // does not build them. The text must be valid JSON, or parse() throws.
        load_live_settings(*ui, ojson::parse(text));
        return reopen_page();
    }

    // "LIVE_PIDS" with one member per value, in the given order.
    bool write_ecu_info(const std::vector<ojson>& statuses) {
        // Made an object explicitly; a default json value is null, and an empty list of statuses
        // would then be written as null.
        ojson live_pids = ojson::object();
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            // The names PID0, PID1 and so on match no sensor, so the tests show that a status
            // belongs to a row by its position. ojson keeps the order of insertion; sorted by
            // name, PID10 would come before PID2 and the rows would be mixed up.
            live_pids["PID" + std::to_string(i)] = statuses[i];
        }
        const ojson info = {{"ECU_INFO", {{"VID", "N/A"}}}, {"LIVE_PIDS", live_pids}};
        return write_text(ecu_info, info.dump(1, '\t'));
    }

    QStringList statuses_shown() const {
        QStringList out;
        for (int row = 0; row < ui->tblLive->rowCount(); ++row) {
            const QTableWidgetItem* item = ui->tblLive->item(row, 2);
            out << (item ? item->text() : QString("<none>"));
        }
        return out;
    }

    bool reopen_page() {
        // The log keeps the lines of earlier openings. The count is taken before the call, and the
        // wait is for a higher one; otherwise the second opening in a test would seem finished at
        // once.
        const int loaded = log->count(kTablesLoaded);
        // The ECU information path is passed on even if the file does not exist;
        // opening_shows_the_saved_availability() depends on the page opening all the same.
        if (!setup_settings_page(*ui, config.toStdString(), *client, ecu_info.toStdString())) {
            return false;
        }
        // A page that is not current is hidden, so it is made current before waiting for its
        // layout.
        ui->stackedWidget->setCurrentWidget(ui->page_6);
        // First the tables must be filled, then laid out. The second wait is skipped when the
        // first one times out, and the result is then false.
        return QTest::qWaitFor([&] { return log->count(kTablesLoaded) > loaded; }, kDeadlineMs) &&
               QTest::qWaitFor([&] { return tables_laid_out(); }, kDeadlineMs);
    }

    // The right-hand column has taken the new tables' heights (and with them its scroll
    // bar): only then do the tables have the widths they are shown with.
    bool tables_laid_out() const {
        // Compares each table's real height with the one it asks for. tblLive is left out because
        // it is not in the right-hand column.
        for (QTableWidget* table : {ui->tblCan, ui->tblDtc, ui->tblHome}) {
            if (table->height() != table->sizeHint().height()) {
                return false;
            }
        }
        return true;
    }

    bool switches_at_rest() const {
        for (int row = 0; row < ui->tblLive->rowCount(); ++row) {
            ToggleButton* toggle = live_switch(*ui, row);
            // A row without a switch is skipped and counts as at rest.
            if (toggle && toggle->animation()->state() != QAbstractAnimation::Stopped) {
                return false;
            }
        }
        return true;
    }

    // Reads the file anew on each call, so it gives the state on disk at that moment. parse()
    // throws if the save has left something that is not JSON.
    ojson saved() const { return ojson::parse(read_text(config)); }

    // The four tables' headers: their texts, fixed widths, style; cells not editable.
    void verify_table_headers() {
        // A QCOMPARE that fails in this helper returns from the helper alone. The test is marked
        // as failed, but the calling test goes on with its next line.
        struct Header {
            QTableWidget* table;
            QStringList texts;
        };
        for (const Header& h :
             {Header{ui->tblCan, {"Sr. No", "Parameter", "Value"}},
              Header{ui->tblDtc, {"Sr. No", "DTC Name", "Show DTC"}},
              Header{ui->tblLive, {"Sr. No", "Parameter Name", "Status", "Live Page"}},
              Header{ui->tblHome, {"Sr. No", "Sensor Name", "Digital Output", "Show"}}}) {
            // The texts are gathered over the table's own column count and compared as one list,
            // so an extra or a missing column fails too.
            QStringList texts;
            for (int c = 0; c < h.table->columnCount(); ++c) {
                texts << h.table->horizontalHeaderItem(c)->text();
                // Fixed sections do not adapt to their contents, so the given widths must be
                // enough; every_header_and_cell_reads_whole() checks that they are.
                QCOMPARE(h.table->horizontalHeader()->sectionResizeMode(c), QHeaderView::Fixed);
            }
            QCOMPARE(texts, h.texts);
            QCOMPARE(h.table->horizontalHeader()->styleSheet(), QString(headerColor));
            QCOMPARE(h.table->editTriggers(), QAbstractItemView::NoEditTriggers);
            QVERIFY(!h.table->verticalHeader()->isVisible());
        }
    }

    // The CAN and DTC tables as the shipped configuration fills them.
    void verify_shipped_can_and_dtc_rows() {
        // Each entry holds the number, the name and the chosen value of a row. The last one is
        // read from the combo box, the first two from table items.
        const QStringList can_rows[] = {{"1", "Padding value", "0x00"},
                                        {"2", "Baud rate", "500000"},
                                        {"3", "CAN Type", "CAN"},
                                        {"4", "Engine Type", "Mahindra"}};
        QCOMPARE(ui->tblCan->rowCount(), 4);
        for (int row = 0; row < 4; ++row) {
            QCOMPARE(ui->tblCan->item(row, 0)->text(), can_rows[row][0]);
            QCOMPARE(ui->tblCan->item(row, 1)->text(), can_rows[row][1]);
            QCOMPARE(choice(*ui, row)->currentText(), can_rows[row][2]);
        }
        // The padding is shown in hexadecimal but stored as a plain number: the third choice,
        // 0x55, is 85 in the file.
        QCOMPARE(choice(*ui, 0)->count(), 4);
        QCOMPARE(choice(*ui, 0)->itemText(2), QString("0x55"));

        QCOMPARE(ui->tblDtc->rowCount(), 3);
        // The order of the rows is fixed, and other tests use it: row 1 is the pending DTCs.
        const char* kinds[] = {"Stored DTC", "Pending DTC", "Permanent DTC"};
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(ui->tblDtc->item(row, 1)->text(), QString(kinds[row]));
            QVERIFY(tick(ui->tblDtc, row, 2)->isChecked());
        }
    }

private slots:
    void init() {
        QVERIFY(make_dir());
        // The paths are set per test, since make_dir() gives the test its folder.
        config = dir->filePath("config.json");
        ecu_info = dir->filePath("ecu_info.json");
        capture_log();
        make_window();
        ui->sidebar_enabled = true;
        // Begins on another page, so that opening the settings page is a real change of page.
        ui->stackedWidget->setCurrentWidget(ui->page_5);
        QVERIFY(show_window());
        // The same object runs all the tests, so what an earlier one left in these members must
        // not reach this one.
        boxes.clear();
        box_screenshot.clear();
        box_answerer = new QTimer(this);
        connect(box_answerer, &QTimer::timeout, this, &TestSettingsPage::answer_box);
        // A box is answered within about 20 ms of becoming visible, so an expected box hardly
        // slows a test down.
        box_answerer->start(20);
    }
    void cleanup() {
        // Stopped first, because answer_box() uses the window, which is dropped below.
        delete box_answerer;
        box_answerer = nullptr;
        QStringList unexpected;
        // Tests that expect a box clear the list themselves after checking it; whatever is left
        // here came unasked.
        for (const BoxSeen& seen : boxes) {
            unexpected << seen.title + ": " + seen.text;
        }
        S_hide_loading(nullptr, *ui);
        drop_window();
        // Checked last on purpose: a failing QVERIFY2 returns at once and would skip the hiding of
        // the overlay and the dropping of the window.
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join("\n")));
    }

    // The configuration the station ships, every parameter available.
    void opening_fills_the_four_tables() {
        const std::string shipped = read_text(STATION_CONFIG);
        const ojson shipped_json = ojson::parse(shipped);
        // shipped_json is const, and operator[] on a const json must not be used with an absent
        // key. The shipped file therefore has to contain this list.
        const ojson& live = shipped_json["live_page"]["sensors"];
        // A wrong style and a selected row are set beforehand, so the checks below can tell that
        // opening the page resets both.
        ui->listWidget->setStyleSheet("QListWidget { background: red; }");
        ui->listWidget->setCurrentRow(2);
        // One status of 1 per live sensor makes every row available, so each switch shows the
        // "show" flag of the file.
        QVERIFY(open_page(shipped, std::vector<ojson>(live.size(), ojson(1))));

        QCOMPARE(ui->listWidget->styleSheet(), QString(SIDEBAR_QSS));
        QVERIFY(ui->listWidget->selectedItems().isEmpty());
        QVERIFY(QScroller::hasScroller(ui->scrollArea->viewport()));
        const QScrollerProperties kinetic =
            QScroller::scroller(ui->scrollArea->viewport())->scrollerProperties();
        // These metrics set how fast a kinetic scroll slows down and how fast it may get. They are
        // read back from the scroller of the viewport, which is the widget the scroller was put
        // on.
        QCOMPARE(kinetic.scrollMetric(QScrollerProperties::DecelerationFactor).toReal(), 0.05);
        QCOMPARE(kinetic.scrollMetric(QScrollerProperties::MaximumVelocity).toReal(), 0.6);
        QCOMPARE(kinetic.scrollMetric(QScrollerProperties::AcceleratingFlickSpeedupFactor).toReal(),
                 1.2);

        verify_table_headers();

        verify_shipped_can_and_dtc_rows();

        QCOMPARE(ui->tblLive->rowCount(), static_cast<int>(live.size()));
        for (int row = 0; row < ui->tblLive->rowCount(); ++row) {
            // With all rows available the switch depends on the file alone, so it is compared with
            // the flag in the same position.
            QCOMPARE(live_switch(*ui, row)->isChecked(), live[row]["show"] == 1);
            QVERIFY(live_switch(*ui, row)->isEnabled());
            QCOMPARE(ui->tblLive->rowHeight(row), 40);
        }

        const ojson& relays = shipped_json["Mahindra"]["sensors"];
        QCOMPARE(ui->tblHome->rowCount(), static_cast<int>(relays.size()));
        for (int row = 0; row < ui->tblHome->rowCount(); ++row) {
            // The number column shows the "id" of the entry and falls back to the position counted
            // from 1 when there is none.
            QCOMPARE(ui->tblHome->item(row, 0)->text(),
                     QString::number(relays[row].value("id", row + 1)));
            QCOMPARE(cell_label(ui->tblHome, row, 1),
                     QString::fromStdString(relays[row]["name"].get<std::string>()));
            // The output name follows the position and not the "id": row 0 is DO1 whatever number
            // the row shows.
            QCOMPARE(ui->tblHome->item(row, 2)->text(), "DO" + QString::number(row + 1));
            QCOMPARE(tick(ui->tblHome, row, 3)->isChecked(), relays[row]["show"] == 1);
        }
        // The switches that were turned on slide into place first, so the picture shows their
        // final positions.
        QTRY_VERIFY_WITH_TIMEOUT(switches_at_rest(), kDeadlineMs);
        QVERIFY(save_screenshot(window.get(), "settings_page.png"));

        // A second login rebuilds the tables but connects Save only once.
        QVERIFY(reopen_page());
        QTest::mouseClick(ui->btnSave, Qt::LeftButton);
        // If the second opening had connected the button again, one click would save twice and the
        // list would hold six messages.
        QCOMPARE(client->payloads(), kSaveMessages);
    }

    // The live table is built at start, before app has scanned; each opening shows what
    // app saved last, and the switches follow the file's "show" flags on available rows.
    void opening_shows_the_saved_availability() {
        // The flags in the file are 1, 1 and 0 and stay so for the whole test. What changes
        // between the steps is the availability alone.
        const std::string text = R"({"live_page": {"sensors": [
            {"name": "ENGLD", "fname": "Engine Load", "show": 1},
            {"name": "COLTMP", "fname": "Coolant", "show": 1},
            {"name": "ENGRPM", "fname": "Engine RPM", "show": 0}]},
            "can_port": {"Engine_type": "Mahindra"}, "Mahindra": {"sensors": []}})";
        // No ECU information file is written yet, which is the state before the first scan.
        QVERIFY(write_text(config, text));
        load_live_settings(*ui, ojson::parse(text));
        QCOMPARE(statuses_shown(), QStringList({"NA", "NA", "NA"}));

        struct Step {
            const char* what;
            std::vector<ojson> saved;  // empty: no file
            QStringList shown;
            std::vector<bool> on;
        };
        // With flags 1, 1, 0 and statuses 1, 0, 1 only row 0 turns on: row 1 is not available and
        // row 2 has flag 0. In the second step row 1 comes on, so its having been off as "NA"
        // before was not taken for the operator's choice.
        const Step steps[] = {
            {"first scan saved", {1, 0, 1}, {"Available", "NA", "Available"}, {true, false, false}},
            {"another vehicle", {0, 1, 1}, {"NA", "Available", "Available"}, {false, true, false}},
            {"file gone: the last one stays",
             {},
             {"NA", "Available", "Available"},
             {false, true, false}},
        };
        // The steps build on one another: the last one has no file and must still show what the
        // second one left.
        for (const Step& step : steps) {
            if (step.saved.empty()) {
                QVERIFY(QFile::remove(ecu_info));
            } else {
                QVERIFY(write_ecu_info(step.saved));
            }
            QVERIFY2(reopen_page(), step.what);
            QCOMPARE(statuses_shown(), step.shown);
            for (int row = 0; row < 3; ++row) {
                QVERIFY2(live_switch(*ui, row)->isChecked() == step.on[row], step.what);
                // A switch can be operated whenever its row is available. Row 2 is enabled in all
                // three steps although its flag keeps it off.
                QVERIFY2(live_switch(*ui, row)->isEnabled() == (step.shown[row] == "Available"),
                         step.what);
            }
        }
        // Written once, for the step without the file; the two steps with a file must not add to
        // it.
        QCOMPARE(log->count("[SettingsPage] Live availability not refreshed"), 1);
        // Opening the page rewrites nothing.
        QCOMPARE(read_text(config), text);
    }

    void every_header_and_cell_reads_whole() {
        const std::string shipped = read_text(STATION_CONFIG);
        const std::size_t rows = ojson::parse(shipped)["live_page"]["sensors"].size();
        std::vector<ojson> statuses(rows, ojson(1));
        // "NA" and "Available" have different widths, so one row is given each kind of text to
        // measure.
        statuses[0] = 0;  // "NA" as well as "Available"
        QVERIFY(open_page(shipped, statuses));
        // The widths are judged at this window size; at another size the result would say nothing
        // about the station's screen.
        QCOMPARE(window->size(), QSize(1024, 600));
        // The narrowest case: both scroll bars take their room.
        QVERIFY(ui->tblLive->verticalScrollBar()->isVisible());
        QVERIFY(ui->scrollArea->verticalScrollBar()->isVisible());
        QStringList cut;
        for (QTableWidget* table : {ui->tblLive, ui->tblCan, ui->tblDtc, ui->tblHome}) {
            // cut_parts() gives one text per part that does not fit. They are collected over all
            // the tables, so one run lists every problem instead of stopping at the first.
            cut << cut_parts(table);
        }
        // The longest sensor names of the station's makes, too.
        ojson jeep = ojson::parse(shipped);
        jeep["can_port"]["Engine_type"] = "Jeep";
        // Loads the relay table straight from the changed json. Neither the file nor the other
        // three tables are touched.
        load_home_settings(*ui, jeep);
        // The new rows can change the table's height and with it the layout, so the widths are
        // measured after it has settled again.
        QTRY_VERIFY_WITH_TIMEOUT(tables_laid_out(), kDeadlineMs);
        cut << cut_parts(ui->tblHome);
        for (const QString& part : cut) {
            // The final message holds just the number of cut parts, so the parts themselves are
            // printed here.
            qWarning("%s", qPrintable(part));
        }
        QVERIFY2(cut.isEmpty(), qPrintable(QString("%1 parts cut (listed above)").arg(cut.size())));
    }

    // Each can_port text ends with a comma because config_with_can_port() puts it directly in
    // front of the next member.
    void can_table_shows_and_saves_data() {
        QTest::addColumn<QString>("can_port");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("written");
        // 85 is 0x55: the table shows the hexadecimal text, and the save turns it back into the
        // number.
        QTest::newRow("padding 85 shown as 0x55, saved as 85")
            << R"("can_port": {"padding": 85, "BR": 250000, "Can_Type": "CANFD",
                  "Engine_type": "Jeep"},)"
            << QStringList{"0x55", "250000", "CANFD", "Jeep"}
            << R"({"padding": 85, "BR": 250000, "Can_Type": "CANFD", "Engine_type": "Jeep"})";
        // 170 is 0xAA. The letters must be in upper case in the combo box.
        QTest::newRow("0xAA and 0xFF in upper case")
            << R"("can_port": {"padding": 170, "BR": 1000000, "Can_Type": "CAN",
                  "Engine_type": "Maruti"},)"
            << QStringList{"0xAA", "1000000", "CAN", "Maruti"}
            << R"({"padding": 170, "BR": 1000000, "Can_Type": "CAN", "Engine_type": "Maruti"})";
        // None of the four values is among the choices, so each row falls to its first entry, for
        // example 42 to 125000. The save writes the members in its own fixed order and drops
        // "extra".
        QTest::newRow("unlisted values show and save the first choice, keys in order")
            << R"("can_port": {"Engine_type": "Tata", "Can_Type": "FD", "BR": 42,
                  "padding": 7, "extra": 1},)"
            << QStringList{"0x00", "125000", "CAN", "Mahindra"}
            << R"({"padding": 0, "BR": 125000, "Can_Type": "CAN", "Engine_type": "Mahindra"})";
        // An absent baud rate gives the default 500000, unlike an unlisted one, which gives the
        // first choice 125000.
        QTest::newRow("absent members: defaults")
            << R"("can_port": {"Engine_type": "Jeep"},)"
            << QStringList{"0x00", "500000", "CAN", "Jeep"}
            << R"({"padding": 0, "BR": 500000, "Can_Type": "CAN", "Engine_type": "Jeep"})";
    }
    void can_table_shows_and_saves() {
        QFETCH(QString, can_port);
        QFETCH(QStringList, shown);
        QFETCH(QString, written);
        QVERIFY(open_page(config_with_can_port(can_port.toStdString()), {ojson(1)}));
        QStringList texts;
        for (int row = 0; row < 4; ++row) {
            texts << choice(*ui, row)->currentText();
        }
        QCOMPARE(texts, shown);
        // Called directly instead of through the button, so that its return value can be checked.
        QVERIFY(save_all_settings(*ui, config.toStdString(), *client));
        // Compared as text, which also fixes the order of the members and their types: a padding
        // written as the string "0x55" would fail.
        QCOMPARE(QString::fromStdString(to_wire(saved()["can_port"])), written);
    }

    void save_writes_the_file_and_sends_three_messages() {
        // All three sensors are available, so the switches start from the file's flags. ENGRPM has
        // no "show" in kFixture and starts off.
        QVERIFY(open_page(kFixture, {ojson(1), ojson(1), ojson(1)}));
        QCOMPARE(choice(*ui, 0)->currentText(), QString("0x55"));
        // Operator: COLTMP off, ENGRPM on, pending DTCs off, sensor 3 on, sensor 5 off.
        QVERIFY(live_switch(*ui, 1)->isChecked() && !live_switch(*ui, 2)->isChecked());
        // The rows follow the order of kFixture: row 1 is COLTMP and row 2 is ENGRPM.
        QTest::mouseClick(live_switch(*ui, 1), Qt::LeftButton);
        QTest::mouseClick(live_switch(*ui, 2), Qt::LeftButton);
        // PNDDTC is missing in kFixture and the box is ticked nevertheless: an absent flag counts
        // as on. After the click it is saved as 0.
        QVERIFY(tick(ui->tblDtc, 1, 2)->isChecked());
        tick(ui->tblDtc, 1, 2)->click();
        // Rows 2 and 4 are the sensors with id 3 and 5. Sensors 1, 2, 4 and 5 were shown, and
        // afterwards it is 1 to 4, so the count stays at the required minimum of four.
        tick(ui->tblHome, 2, 3)->click();
        tick(ui->tblHome, 4, 3)->click();

        QTest::mouseClick(ui->btnSave, Qt::LeftButton);
        // Checked right after the click without a wait, so the file must be written before the
        // click returns.
        QCOMPARE(QString::fromStdString(read_text(config)), QString::fromStdString(kFixtureSaved));
        QCOMPARE(client->payloads(), kSaveMessages);
        for (const auto& sent : client->sent) {
            // All messages go to the same topic and are not retained, so a subscriber that
            // connects later does not receive an old command.
            QCOMPARE(sent.topic, std::string("dt/ui_to_app/cmd"));
            QCOMPARE(sent.qos, 0);
            QVERIFY(!sent.retain);
        }
        QVERIFY(settings_overlay_active());
        // No tick has come since the save, so the text has no seconds yet.
        QCOMPARE(settings_overlay()->message(), QString("Saving Settings… (s)"));
        QCOMPARE(settings_overlay()->attached_widget(), ui->page_6);
        QVERIFY(!ui->page_6->isEnabled());
        QCOMPARE(log->count("[✅] All settings saved successfully."), 1);
        QTRY_VERIFY_WITH_TIMEOUT(tables_laid_out(), kDeadlineMs);
        QVERIFY(save_screenshot(window.get(), "settings_saving_overlay.png"));
    }

    void failed_check_writes_and_sends_nothing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("statuses");  // one character per live row
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("screenshot");
        // Both rows can be made available and four relays are shown, so the live check is the one
        // check that can fail.
        const QString live_off = R"({"live_page": {"sensors": [
            {"name": "ENGLD", "fname": "Load", "show": 0},
            {"name": "ENGRPM", "fname": "Rpm", "show": 0}]},
            "can_port": {"Engine_type": "Mahindra"},
            "Mahindra": {"sensors": [{"name": "a", "show": 1}, {"name": "b", "show": 1},
              {"name": "c", "show": 1}, {"name": "d", "show": 1}]}})";
        QTest::newRow("every live switch off")
            << live_off << "11"
            << "Error In Live Page Settings"
            << "At least 1 parameter must be ON.\nCurrently ON: 0"
            << "settings_live_warning.png";
        QString all_na = live_off;
        // Turns on the two live flags. The relay entries already have 1 and do not match the
        // pattern.
        all_na.replace("\"show\": 0}", "\"show\": 1}");
        // The flags are 1 but both statuses are 0, so the count is still 0: the check looks at the
        // switches as they stand and not at the flags in the file.
        QTest::newRow("every parameter NA, though shown in the file")
            << all_na << "00"
            << "Error In Live Page Settings"
            << "At least 1 parameter must be ON.\nCurrently ON: 0"
            << "";
        // The live check passes with its one sensor. All three relays are shown, yet three is one
        // short of four, so this make cannot be saved at all.
        QTest::newRow("three relay entries")
            << R"({"live_page": {"sensors": [{"name": "ENGLD", "fname": "Load", "show": 1}]},
                  "can_port": {"Engine_type": "Jeep"},
                  "Jeep": {"sensors": [{"name": "a", "show": 1}, {"name": "b", "show": 1},
                    {"name": "c", "show": 1}]}})"
            << "1"
            << "Error in HomePage Setting"
            << "At least 4 Sensors must be checked.\nCurrently Checked: 3"
            << "settings_home_warning.png";
    }
    void failed_check_writes_and_sends_nothing() {
        QFETCH(QString, text);
        QFETCH(QString, statuses);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QString, screenshot);
        std::vector<ojson> values;
        for (QChar c : statuses) {
            // One value per character: "11" becomes the statuses 1 and 1.
            values.push_back(c == '1' ? 1 : 0);
        }
        QVERIFY(open_page(text.toStdString(), values));
        // Set before the click, because the box opens and is answered while the click is still
        // running.
        box_screenshot = screenshot;
        QTest::mouseClick(ui->btnSave, Qt::LeftButton);
        // The click returned after the box was closed, so the list is complete without a wait. One
        // failed check must show one box.
        QCOMPARE(boxes.size(), 1);
        // A reference into the list, so the list may be cleared only after the last use of it.
        const BoxSeen& seen = boxes.first();
        QCOMPARE(seen.title, title);
        QCOMPARE(seen.text, message);
        // The two warnings have different parents: the live one belongs to the stacked widget, the
        // other to the window that holds the relay table.
        QCOMPARE(seen.parent,
                 title.startsWith("Error In Live") ? ui->stackedWidget : ui->tblHome->window());
        // An empty name in the data row means that no picture was asked for.
        QCOMPARE(seen.screenshot_saved, !screenshot.isEmpty());
        // The save must leave the text exactly as it was, including its layout.
        QCOMPARE(QString::fromStdString(read_text(config)), text);
        QVERIFY(client->sent.empty());
        QVERIFY(!settings_overlay_active());
        QVERIFY(ui->page_6->isEnabled());
        QCOMPARE(log->count("All settings saved"), 0);
        // The expected box has been checked; left in the list, it would make cleanup() fail the
        // test.
        boxes.clear();
    }

    // The relay table still shows the old make's rows when another make is chosen, and the save
    // writes those ticks to the new make by position. Mahindra's 1, 1, 0, 1, 1 replace Maruti's 0,
    // 0, 1, 0.
    void make_changed_applies_ticks_by_position() {
        const std::string text = R"({
            "can_port": {"padding": 0, "BR": 500000, "Can_Type": "CAN", "Engine_type": "Mahindra"},
            "live_page": {"sensors": [{"name": "ENGLD", "fname": "Load", "show": 1}]},
            "Mahindra": {"sensors": [{"name": "Rpm", "show": 1}, {"name": "Speed", "show": 1},
              {"name": "Load", "show": 0}, {"name": "Temp", "show": 1},
              {"name": "Fuel", "show": 1}], "sensor_count": 5},
            "Maruti": {"sensors": [{"id": 7, "name": "M-Rpm", "show": 0},
              {"name": "M-Speed", "show": 0}, {"name": "M-Load", "show": 1},
              {"name": "M-Temp", "show": 0}], "sensor_count": 4}})";
        QVERIFY(open_page(text, {ojson(1)}));
        QCOMPARE(cell_label(ui->tblHome, 0, 1), QString("Rpm"));
        // Row 3 is the engine type. Four of the five ticks on the screen are set, so the save
        // passes the home page check.
        choice(*ui, 3)->setCurrentText("Maruti");
        QTest::mouseClick(ui->btnSave, Qt::LeftButton);
        QCOMPARE(client->payloads(), kSaveMessages);

        const ojson file = saved();
        QCOMPARE(QString::fromStdString(to_wire(file["can_port"]["Engine_type"])),
                 QString("\"Maruti\""));
        // Mahindra's rows set Maruti's flags; a fifth row adds an entry to the shorter list.
        QCOMPARE(QString::fromStdString(to_wire(file["Maruti"])),
                 QString(R"({"sensors": [{"id": 7, "name": "M-Rpm", "show": 1}, )"
                         R"({"name": "M-Speed", "show": 1}, {"name": "M-Load", "show": 0}, )"
                         R"({"name": "M-Temp", "show": 1}, {"show": 1}], "sensor_count": 5})"));
        // The make that was left keeps its entries and flags as they were.
        QCOMPARE(to_wire(file["Mahindra"]), to_wire(ojson::parse(text)["Mahindra"]));

        // The overlay of the save still locks the page, so it is taken down before the page is
        // opened again.
        S_hide_loading(ui->page_6, *ui);
        QVERIFY(reopen_page());
        // Maruti had four sensors and now has five, since the save added one entry for the fifth
        // row.
        QCOMPARE(ui->tblHome->rowCount(), 5);
        // The first entry has "id": 7, which is shown instead of its position 1.
        QCOMPARE(ui->tblHome->item(0, 0)->text(), QString("7"));
        QCOMPARE(cell_label(ui->tblHome, 0, 1), QString("M-Rpm"));
        QCOMPARE(cell_label(ui->tblHome, 4, 1), QString());
        QCOMPARE(choice(*ui, 3)->currentText(), QString("Maruti"));
    }

    void na_row_switch_cannot_be_turned_on() {
        QVERIFY(open_page(R"({"live_page": {"sensors": [
            {"name": "ENGLD", "fname": "Load", "show": 1},
            {"name": "ENGRPM", "fname": "Rpm", "show": 1}]}})",
                          {ojson(1), ojson("0")}));
        // The status of this row is the text "0", which converts to 0. Both flags in the file are
        // 1, so the status alone decides between the two rows.
        QCOMPARE(ui->tblLive->item(1, 2)->text(), QString("NA"));
        ToggleButton* available = live_switch(*ui, 0);
        ToggleButton* na = live_switch(*ui, 1);
        QVERIFY(available->isChecked() && available->isEnabled());
        QVERIFY(!na->isChecked());
        QVERIFY(!na->isEnabled());
        // Qt does not pass mouse input on to a disabled widget, so the click must leave the switch
        // off.
        QTest::mouseClick(na, Qt::LeftButton);
        QVERIFY(!na->isChecked());
        // The same click does switch a row that is available.
        QTest::mouseClick(available, Qt::LeftButton);
        QVERIFY(!available->isChecked());
    }

    void unusable_file_changes_nothing() {
        // Without can_port the CAN table shows its defaults, which the last check of this test
        // relies on.
        const std::string good = config_with_can_port("");
        QVERIFY(open_page(good, {ojson(1)}));
        // The text breaks off inside an object, as if the file had been written only in part. It
        // replaces the good file while the page is already filled.
        const QString broken = "{\"can_port\": {\"padding\": 0,";
        QVERIFY(write_text(config, broken.toStdString()));

        // The save reads the file before it writes, so the unusable text is found in time: it
        // stays as it is, and neither the messages nor the overlay follow.
        QVERIFY(!save_all_settings(*ui, config.toStdString(), *client));
        QCOMPARE(QString::fromStdString(read_text(config)), broken);
        QVERIFY(client->sent.empty());
        QVERIFY(!settings_overlay_active());
        QCOMPARE(log->count("[ERROR] Settings not saved, config.json unusable: "), 1);

        // The login does not open the page; the tables keep what they show.
        QVERIFY(!setup_settings_page(*ui, config.toStdString(), *client));
        QVERIFY(!setup_settings_page(*ui, dir->filePath("none.json").toStdString(), *client));
        // One line each for the broken and the absent file; both are reported with the same text.
        QCOMPARE(log->count("[Error] Failed to load config.json: "), 2);
        // The single loader reads the file again and reports the broken text in the same way,
        // which brings the count to 3.
        load_dtc_settings(*ui, config.toStdString());
        QCOMPARE(log->count("[Error] Failed to load config.json: "), 3);
        // For an absent file this loader has a message of its own, so the count above does not
        // change.
        load_can_settings(*ui, dir->filePath("none.json").toStdString());
        QCOMPARE(log->count("[Error] config.json not found."), 1);
        QCOMPARE(ui->tblDtc->rowCount(), 3);
        QCOMPARE(ui->tblCan->rowCount(), 4);
        // 500000 is the default shown since the good file was opened; the failed loads have not
        // emptied or reset the row.
        QCOMPARE(choice(*ui, 1)->currentText(), QString("500000"));
    }
};

STATION_TEST_MAIN(TestSettingsPage)
#include "test_settings_page.moc"
