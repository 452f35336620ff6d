// The live data page on the real window: tiles for the shown entries of the live settings,
// the two live requests of every opening, and live messages written into the tiles.
// Screenshots go to <build>/tests/ui/screenshots.
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "ui/pages/live/dynamic_live.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

namespace {

// Drives DynamicLivePage on page_3 of the window and checks what it shows, sends and logs. A test
// writes a config.json, has the page load it, and hands parsed messages straight to
// on_mqtt_response, so incoming data needs no broker. Results are read back from the grid's
// labels, param_labels, the client's list of sent messages and the captured log. The set-up order
// matters: the window, the config file and the log capture exist before the page is built, and the
// page is destroyed before the window.
const std::string kLiveRequest = R"({"TYP": 1, "CMD": 2})";
const char kSent[] = "[DynamicLivePage] Sent live data request";
const char kUpdated[] = "[DynamicLivePage] Live data updated from broker";
const char kApplyFailed[] = "[DynamicLivePage] Failed to process live data: ";
const char kLoadFailed[] = "[DynamicLivePage] Failed to load config.json: ";

// The argument is the raw inside of the sensors array, entries separated by commas, and is pasted
// in unescaped. A test can therefore leave out members or give them odd types.
std::string live_config(const std::string& sensors) {
    return R"({"can_port": {"Engine_type": "Mahindra"}, "live_page": {"sensors": [)" + sensors +
           "]}}";
}

// Four shown parameters as the station ships them.
const std::string kFourSensors =
    R"({"name": "ENGRPM", "fname": "Engine Speed", "unit": "rpm", "show": 1},
       {"name": "CNTMDVOL", "fname": "Control Module Voltage", "unit": "V", "show": 1},
       {"name": "SPD", "fname": "Vehicle Speed", "unit": "km/h", "show": 1},
       {"name": "COLTMP", "fname": "Coolant Temperature", "unit": "degC", "show": 1})";

// One tile as read back from the grid: its cell and the texts of its two labels, the value
// including its unit.
struct LiveTile {
    int row;
    int column;
    QString name;
    QString value;
};

}  // namespace

// QObject has to stay the first base class, because moc requires it when a class inherits from
// several.
class TestLivePage : public QObject, public WindowFixture<> {
    Q_OBJECT

private:
    std::unique_ptr<DynamicLivePage> live;

    QString config_path() const { return dir->filePath("config.json"); }

    // Rewrites the config file and loads it into the page. False means only that the file could
    // not be written; a config that the page cannot use shows in the log instead.
    bool open(const std::string& sensors) {
        if (!write_text(config_path(), live_config(sensors))) {
            return false;
        }
        live->load_live_sensors();
        return true;
    }

    // Text that is not valid JSON throws here, before the page sees it. A number such as 850.00
    // arrives as a parsed value, so its trailing zeros are already gone.
    void reply(const std::string& text) { live->on_mqtt_response(ojson::parse(text)); }

    QScrollArea* scroll() const { return only_scroll_area(ui->page_3); }

    QGridLayout* grid() const { return scroll_grid(scroll()); }

    // Finds the labels by object name inside each grid cell. A missing label gives a marker text,
    // so a comparison fails with a readable difference instead of a null pointer being used.
    QList<LiveTile> tiles() const {
        QList<LiveTile> out;
        for (const GridCell& cell : grid_cells(grid())) {
            auto* name = cell.widget->findChild<QLabel*>(kLiveNameLabelName);
            auto* value = cell.widget->findChild<QLabel*>(kLiveValueLabelName);
            out.push_back({cell.row, cell.column, name ? name->text() : QString("<no name>"),
                           value ? value->text() : QString("<no value>")});
        }
        return out;
    }

    QStringList values() const {
        QStringList out;
        for (const LiveTile& t : tiles()) {
            out << t.value;
        }
        return out;
    }

private slots:
    // Qt Test runs this before each test function and again for each data row, so no tile, log
    // line or sent message carries over.
    void init() {
        QVERIFY(make_dir());
        make_window();
        QVERIFY(write_text(config_path(), live_config(kFourSensors)));
        // Capturing starts before the page is built, so that tiles_only_for_show_one can check
        // that construction logs nothing.
        capture_log();
        live = std::make_unique<DynamicLivePage>(ui->page_3, *client, config_path().toStdString());
        ui->stackedWidget->setCurrentWidget(ui->page_3);
        QVERIFY(show_window());
    }
    void cleanup() {
        // The page was built on page_3 and the client, so it goes first, while both still exist.
        live.reset();
        drop_window();
    }

    void tiles_only_for_show_one() {
        // Construction reads the file and nothing else.
        QVERIFY(client->sent.empty());
        // The page gets its layout on loading, not on construction.
        QVERIFY(ui->page_3->layout() == nullptr);
        QVERIFY(log->lines().empty());

        // Ten entries, six of them shown: only the number 1 counts for show. The values 0 and 2,
        // the text "1" and a missing member all leave the entry out.
        QVERIFY(open(R"({"name": "ENGLD", "fname": "Engine Load", "unit": "%", "show": 1},
                        {"name": "FULPRS", "fname": "Fuel Pressure", "unit": "kPa", "show": 0},
                        {"name": "INTPRS", "fname": "Intake Pressure", "unit": "kPa"},
                        {"name": "TMADV", "fname": "Timing Advance", "unit": "deg", "show": "1"},
                        {"name": "ENGRPM", "fname": "Engine Speed", "unit": "rpm", "show": 1},
                        {"name": "SPD", "fname": "Vehicle Speed", "unit": "km/h", "show": 1},
                        {"name": "INTTMP", "unit": "degC", "show": 1},
                        {"name": "THRTPS", "fname": "Throttle Position", "show": 1},
                        {"name": "MSFLRT", "fname": "Mass Air Flow Rate", "unit": "g/s", "show": 2},
                        {"fname": "Fuel Level", "unit": "%", "show": 1})"));
        const QList<LiveTile> got = tiles();
        // Tiles fill four columns row by row, counting shown entries only: the fifth has index 4
        // and lands in row 4 / 4 = 1, column 4 % 4 = 0. A missing fname gives the title UNKNOWN,
        // and a missing unit leaves just the space after the dashes.
        const QList<LiveTile> expected = {
            {0, 0, "Engine Load", "-- %"},      {0, 1, "Engine Speed", "-- rpm"},
            {0, 2, "Vehicle Speed", "-- km/h"}, {0, 3, "UNKNOWN", "-- degC"},
            {1, 0, "Throttle Position", "-- "}, {1, 1, "Fuel Level", "-- %"}};
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].row, expected[i].row);
            QCOMPARE(got[i].column, expected[i].column);
            QCOMPARE(got[i].name, expected[i].name);
            QCOMPARE(got[i].value, expected[i].value);
        }
        std::vector<std::string> names;
        for (const auto& [name, record] : live->param_labels) {
            names.push_back(name);
        }
        // The keys come from name, not from the title. INTTMP keeps its own key although its tile
        // is titled UNKNOWN, while the Fuel Level entry has no name and is filed under UNKNOWN.
        // Iteration gives the keys sorted, not in config order.
        QCOMPARE(names, (std::vector<std::string>{"ENGLD", "ENGRPM", "INTTMP", "SPD", "THRTPS",
                                                  "UNKNOWN"}));

        QVERIFY(scroll()->widgetResizable());
        QCOMPARE(scroll()->frameShape(), QFrame::NoFrame);
        QCOMPARE(ui->page_3->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(grid()->spacing(), 20);
        QCOMPARE(grid()->contentsMargins(), QMargins(20, 20, 20, 20));
        for (int i = 0; i < grid()->count(); ++i) {
            // The cast gives null for an item that is no frame or holds no widget, so the check
            // below stops before the pointer is used.
            auto* tile = qobject_cast<QFrame*>(grid()->itemAt(i)->widget());
            QVERIFY(tile);
            QCOMPARE(tile->styleSheet(), QString(TILE_STYLE));
            QCOMPARE(tile->frameShape(), QFrame::StyledPanel);
            QCOMPARE(tile->minimumSize(), QSize(150, 100));
            auto* name = tile->findChild<QLabel*>(kLiveNameLabelName);
            auto* value = tile->findChild<QLabel*>(kLiveValueLabelName);
            QVERIFY(name && value);
            // pixelSize() is -1 for a font whose size was set in points, so this also requires a
            // size set in pixels.
            QCOMPARE(name->font().pixelSize(), px_of_pt(12));
            QVERIFY(name->font().bold());
            QCOMPARE(name->alignment(), Qt::AlignCenter);
            QVERIFY(name->wordWrap());
            // The value's style sheet sets 18 px on the bold tile font.
            QCOMPARE(value->font().pixelSize(), 18);
            QVERIFY(value->font().bold());
            QCOMPARE(value->alignment(), Qt::AlignCenter);
        }
    }

    void every_opening_requests_twice() {
        QVERIFY(open(kFourSensors));
        // A single load sends the same request two times, compared as exact text including the
        // spaces.
        QCOMPARE(client->payloads(), (std::vector<std::string>{kLiveRequest, kLiveRequest}));
        for (const auto& sent : client->sent) {
            QCOMPARE(sent.topic, std::string("dt/ui_to_app/cmd"));
            QCOMPARE(sent.qos, 0);
            // A retained request would be kept by the broker and delivered again to a later
            // subscriber.
            QVERIFY(!sent.retain);
        }
        QCOMPARE(log->count(kSent), 2);

        live->load_live_sensors();
        QCOMPARE(client->sent.size(), size_t(4));
        QCOMPARE(log->count(kSent), 4);
        // One set of tiles: the first opening's tiles are gone, not hidden.
        QCOMPARE(tiles().size(), 4);
        // findChildren also returns hidden widgets and those still waiting for deleteLater(), and
        // no event loop runs between the second load and this line. The old tiles must therefore
        // have left the page during the load itself.
        QCOMPARE(ui->page_3->findChildren<QFrame*>(kLiveTileName).size(), 4);
        QCOMPARE(ui->page_3->findChildren<QScrollArea*>().size(), 1);
        QCOMPARE(live->param_labels.size(), size_t(4));
    }

    // Each row gives the unit of one ENGRPM tile, the DATA object of a reply and the text
    // expected. Numbers are shown with at least one decimal, so 850 and 850.00 both become 850.0,
    // and 12.25 keeps both digits.
    void reply_fills_values_data() {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("shown");
        QTest::newRow("two decimals, trailing zeros") << "rpm"
                                                      << R"({"ENGRPM": 850.00})"
                                                      << "850.0 rpm";
        QTest::newRow("two decimals") << "V"
                                      << R"({"ENGRPM": 12.25})"
                                      << "12.25 V";
        QTest::newRow("zero") << "%"
                              << R"({"ENGRPM": 0.00})"
                              << "0.0 %";
        QTest::newRow("negative") << "degC"
                                  << R"({"ENGRPM": -40.00})"
                                  << "-40.0 degC";
        QTest::newRow("whole number") << "rpm"
                                      << R"({"ENGRPM": 850})"
                                      << "850.0 rpm";
        // This double needs 17 significant digits; formatting with 16 or fewer would show 0.3.
        QTest::newRow("shortest round trip") << "g/s"
                                             << R"({"ENGRPM": 0.30000000000000004})"
                                             << "0.30000000000000004 g/s";
        QTest::newRow("no answer") << "rpm"
                                   << R"({"ENGRPM": "--"})"
                                   << "-- rpm";
        // A reply without the tile's name is still processed as an update, and the tile shows
        // dashes.
        QTest::newRow("name missing") << "rpm"
                                      << R"({"SPD": 42.00})"
                                      << "-- rpm";
        QTest::newRow("empty unit") << ""
                                    << R"({"ENGRPM": 850.00})"
                                    << "850.0 ";
    }
    void reply_fills_values() {
        QFETCH(QString, unit);
        QFETCH(QString, data);
        QFETCH(QString, shown);
        QVERIFY(open(R"({"name": "ENGRPM", "fname": "Engine Speed", "unit": ")" +
                     unit.toStdString() + R"(", "show": 1})"));
        // The data text is pasted in as written, so the parser sees the exact spelling from the
        // row, such as 850.00 or 850.
        reply(R"({"TYP": 1, "CMD": 2, "DATA": )" + data.toStdString() + "}");
        QCOMPARE(values(), QStringList{shown});
        QCOMPARE(log->count(kUpdated), 1);
    }

    void other_messages_ignored_data() {
        // The rows carry ENGRPM 900.00, so a message accepted by mistake would change the 850.0
        // already on the tile. The last row shows that a text "1" does not pass for the number 1.
        QTest::addColumn<QString>("message");
        QTest::newRow("DTC reply") << R"({"TYP": 1, "CMD": 1, "DATA": {"ENGRPM": 900.00}})";
        QTest::newRow("relay command") << R"({"TYP": 2, "CMD": 2, "DATA": {"ENGRPM": 900.00}})";
        QTest::newRow("no CMD") << R"({"TYP": 1, "DATA": {"ENGRPM": 900.00}})";
        QTest::newRow("text TYP") << R"({"TYP": "1", "CMD": 2, "DATA": {"ENGRPM": 900.00}})";
    }
    void other_messages_ignored() {
        QFETCH(QString, message);
        QVERIFY(open(kFourSensors));
        reply(R"({"TYP": 1, "CMD": 2, "DATA": {"ENGRPM": 850.00, "SPD": 42.50}})");
        const QStringList before = values();
        QCOMPARE(before, (QStringList{"850.0 rpm", "-- V", "42.5 km/h", "-- degC"}));
        reply(message.toStdString());
        QCOMPARE(values(), before);
        // Only the first reply counts as an update; an ignored message adds no such line.
        QCOMPARE(log->count(kUpdated), 1);
    }

    void data_not_an_object_keeps_tiles() {
        QVERIFY(open(kFourSensors));
        reply(R"({"TYP": 1, "CMD": 2, "DATA": {"ENGRPM": 850.00, "CNTMDVOL": 12.25}})");
        const QStringList before = values();
        // TYP and CMD match, so the message gets past the filter and fails only on DATA being an
        // array. The tiles keep their values, which means nothing may be reset before DATA is
        // known to be usable.
        reply(R"({"TYP": 1, "CMD": 2, "DATA": [850.00, 12.25]})");
        QCOMPARE(values(), before);
        QCOMPARE(log->count(kApplyFailed), 1);
        QCOMPARE(log->count(kUpdated), 1);
    }

    void error_reply_clears_values() {
        QVERIFY(open(kFourSensors));
        reply(R"({"TYP": 1, "CMD": 2, "DATA": {"ENGRPM": 850.00, "CNTMDVOL": 12.25,
                  "SPD": 42.50, "COLTMP": 90.00}})");
        QCOMPARE(values(), (QStringList{"850.0 rpm", "12.25 V", "42.5 km/h", "90.0 degC"}));
        // The reply has matching TYP and CMD, but its DATA holds only msg. No tile finds its name
        // there, so old readings give way to dashes instead of staying on screen as if current.
        reply(R"({"TYP":1,"CMD":2,"ERROR":1,"DATA":{"msg":"NORES"}})");
        QCOMPARE(values(), (QStringList{"-- rpm", "-- V", "-- km/h", "-- degC"}));
    }

    // Both entries get a tile, but param_labels holds one record per name and the later entry
    // replaces the earlier. The first ENGRPM tile therefore stays at its dashes. The unit is plain
    // text: 850.0 is not scaled by the x100 in it.
    void same_name_updates_last_tile() {
        QVERIFY(open(R"({"name": "ENGRPM", "fname": "Engine Speed", "unit": "rpm", "show": 1},
                        {"name": "SPD", "fname": "Vehicle Speed", "unit": "km/h", "show": 1},
                        {"name": "ENGRPM", "fname": "Engine Speed x100", "unit": "x100 rpm",
                         "show": 1})"));
        reply(R"({"TYP": 1, "CMD": 2, "DATA": {"ENGRPM": 850.00, "SPD": 42.50}})");
        QCOMPARE(values(), (QStringList{"-- rpm", "42.5 km/h", "850.0 x100 rpm"}));
    }

    // app requests the first sixteen shown entries: the page shows those sixteen, so
    // every tile can get a value; hidden entries in between do not count.
    void at_most_sixteen_tiles() {
        std::string sensors;
        // Nineteen entries with number 3 hidden leave eighteen shown. The first sixteen of those
        // are F0 to F2 and F4 to F16, so K17 and K18 are the two left out.
        for (int i = 0; i < 19; ++i) {
            const ojson entry = {{"name", "K" + std::to_string(i)},
                                 {"fname", "F" + std::to_string(i)},
                                 {"show", i == 3 ? 0 : 1}};
            // dump() gives each entry as JSON text, and the comma goes before all but the first,
            // as live_config expects.
            sensors += (i ? ", " : "") + entry.dump();
        }
        QVERIFY(open(sensors));
        const QList<LiveTile> got = tiles();
        QCOMPARE(got.size(), 16);
        QCOMPARE(got.front().name, QString("F0"));
        QCOMPARE(got.at(3).name, QString("F4"));
        QCOMPARE(got.back().name, QString("F16"));
        QCOMPARE(static_cast<int>(live->param_labels.size()), 16);
        // K17 is the first entry past the limit and K3 the hidden one; neither may have a record.
        QVERIFY(live->param_labels.count("K17") == 0 && live->param_labels.count("K3") == 0);
        QCOMPARE(log->count("[DynamicLivePage] 2 shown parameters beyond the first 16 left out"),
                 1);
    }

    void unreadable_config_data() {
        QTest::addColumn<QString>("config");
        QTest::newRow("no file") << "";
        QTest::newRow("not JSON") << R"({"live_page": {"sensors": [)";
        QTest::newRow("no live_page") << R"({"can_port": {"Engine_type": "Mahindra"}})";
    }
    void unreadable_config() {
        QFETCH(QString, config);
        QVERIFY(open(kFourSensors));
        // Makes sure there are tiles to lose, so that the empty grid further down proves they were
        // removed.
        QCOMPARE(tiles().size(), 4);
        // The first branch deletes the file, the other overwrites the good config with the row's
        // text.
        if (config.isEmpty()) {
            QVERIFY(QFile::remove(config_path()));
        } else {
            QVERIFY(write_text(config_path(), config.toStdString()));
        }
        // The first opening already sent and logged its two requests; clearing both lists makes
        // the counts below belong to the second load alone.
        client->sent.clear();
        log->clear();

        // Called directly, because open() would write a usable config again.
        live->load_live_sensors();
        QVERIFY(scroll());
        QVERIFY(tiles().isEmpty());
        QVERIFY(live->param_labels.empty());
        // The requests go out even though the config could not be loaded.
        QCOMPARE(client->payloads(), (std::vector<std::string>{kLiveRequest, kLiveRequest}));
        QCOMPARE(log->count(kLoadFailed), 1);
        // The failure is the first line logged, ahead of the lines for the two requests. The count
        // above guarantees that front() has a line to return.
        QVERIFY(QString::fromStdString(log->lines().front()).startsWith(kLoadFailed));
        // Nothing left to write into.
        reply(R"({"TYP": 1, "CMD": 2, "DATA": {"ENGRPM": 850.00}})");
        // A live message counts as processed even with no tiles, so it must not fail on the empty
        // param_labels.
        QCOMPARE(log->count(kUpdated), 1);
    }

    void screenshot_with_values() {
        // The added text starts with a comma, which joins it to the four entries before it and
        // makes nine tiles.
        QVERIFY(open(kFourSensors + R"(,
            {"name": "ENGLD", "fname": "Engine Load", "unit": "%", "show": 1},
            {"name": "INTTMP", "fname": "Intake Air Temperature", "unit": "degC", "show": 1},
            {"name": "THRTPS", "fname": "Throttle Position", "unit": "%", "show": 1},
            {"name": "FLLVL", "fname": "Fuel Level", "unit": "%", "show": 1},
            {"name": "O2S1", "fname": "Oxygen Sensor 1 Voltage", "unit": "V", "show": 1})"));
        reply(R"({"TYP": 1, "CMD": 2, "DATA": {"ENGRPM": 2450.75, "CNTMDVOL": 13.80,
                  "SPD": 62.00, "COLTMP": 88.00, "ENGLD": 35.29, "INTTMP": 31.00,
                  "THRTPS": 18.43, "FLLVL": "--", "O2S1": 0.45}})");
        QCOMPARE(values(), (QStringList{"2450.75 rpm", "13.8 V", "62.0 km/h", "88.0 degC",
                                        "35.29 %", "31.0 degC", "18.43 %", "-- %", "0.45 V"}));
        // The values are read whole in their tiles once the page is laid out.
        QVERIFY(QTest::qWaitFor(
            [this] {
                for (QLabel* value : ui->page_3->findChildren<QLabel*>(kLiveValueLabelName)) {
                    if (!value->isVisible() || value->width() < value->sizeHint().width()) {
                        return false;
                    }
                }
                return true;
            },
            10000));
        // Taken only after the wait, so the picture shows the finished layout.
        QVERIFY(save_screenshot(window.get(), "live_page.png"));
    }
};

// Q_OBJECT is used in a .cpp file here, so the moc output is included below, after the full class
// definition it needs.
STATION_TEST_MAIN(TestLivePage)
#include "test_live_page.moc"
