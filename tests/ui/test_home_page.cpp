// The home page on the real window: tiles built from the configured make's relay entries,
// the switches and the relay packet they send, the sensor label table, and the tiles' look.
// Screenshots go to <build>/tests/ui/screenshots.
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSet>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "ui/pages/home/dynamic_sensor_loader.h"
#include "ui/window/styles.h"
#include "ui/window/toggle_button.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

namespace {

// Long enough for a busy machine; the knob's slide itself takes 300 ms.
constexpr int kDeadlineMs = 10000;

// Expected once for each load_sensors call, ahead of whatever the presses send. Payloads are
// compared as whole strings, so the spacing and the member order here count too.
const std::string kIdle = R"({"TYP": 1, "CMD": 3})";
// Ends with a space because the reason for the failure follows it in the log line; the tests check
// this prefix and leave the reason open.
const char kLoadFailed[] = "[DynamicSensorLoader] Failed to load config: ";

// The sensor label table as the station defines it: label, short key, label on the tile.
struct MapRow {
    const char* label;
    const char* key;
    // What shown_label makes of the label: a letter that follows another letter is lowered, and
    // the first letter after a space or digit is a capital. "Catalyst TempB1S1" gives "Catalyst
    // Tempb1S1": the B follows a letter, the S follows a digit.
    const char* shown;
};
// Row order matters, since sensor_map_table compares row i here with SENSOR_MAP[i]. A new sensor
// needs its row at the same place in both tables, and the two counts of 56 in that test need
// raising.
const MapRow kSensorMap[] = {
    {"Engine Load", "ENGLD", "Engine Load"},
    {"Coolant Temp", "COLTMP", "Coolant Temp"},
    {"Fuel Pressure", "FULPRS", "Fuel Pressure"},
    {"Intake Pressure", "INTPRS", "Intake Pressure"},
    {"Engine Rpm", "ENGRPM", "Engine Rpm"},
    {"Speed", "SPD", "Speed"},
    {"Timing Advance", "TMADV", "Timing Advance"},
    {"Intake Temp", "INTTMP", "Intake Temp"},
    {"MassAir FlowRate", "MSFLRT", "Massair Flowrate"},
    {"Throttle Pos", "THRTPS", "Throttle Pos"},
    {"FuelRail Press", "FULRPRS", "Fuelrail Press"},
    {"FuelLevel", "FLLVL", "Fuellevel"},
    {"Throttle PosB", "THRPSB", "Throttle Posb"},
    {"CtrlModule Volt", "CNTMDVOL", "Ctrlmodule Volt"},
    {"Ambient Temp", "AMBTMP", "Ambient Temp"},
    {"Oxygen Sensor1", "O2S1", "Oxygen Sensor1"},
    {"Oxygen Sensor2", "O2S2", "Oxygen Sensor2"},
    {"Oxygen Sensor3", "O2S3", "Oxygen Sensor3"},
    {"Oxygen Sensor4", "O2S4", "Oxygen Sensor4"},
    {"Oxygen Sensor5", "O2S5", "Oxygen Sensor5"},
    {"Oxygen Sensor6", "O2S6", "Oxygen Sensor6"},
    {"OxygenSensor7", "O2S7", "Oxygensensor7"},
    {"Oxygen Sensor8", "O2S8", "Oxygen Sensor8"},
    {"FuelRail PressureDiesel", "FRLDSL", "Fuelrail Pressurediesel"},
    {"CommandedEgr", "CMDEGR", "Commandedegr"},
    {"Egr Error", "EGRE", "Egr Error"},
    {"EvapPurge", "EVAPPRG", "Evappurge"},
    {"Warmups SinceClear", "WRMUPC", "Warmups Sinceclear"},
    {"Distance SinceClear", "DISCLR", "Distance Sinceclear"},
    {"Catalyst TempB1S1", "CTB1S1", "Catalyst Tempb1S1"},
    {"Catalyst TempB2S1", "CTB2S1", "Catalyst Tempb2S1"},
    {"CatalystTempB1S2", "CTB1S2", "Catalysttempb1S2"},
    {"Catalyst TempB2S2", "CTB2S2", "Catalyst Tempb2S2"},
    {"LambdaEquivRatio", "LMBRAT", "Lambdaequivratio"},
    {"Relative Throttle", "RELTHR", "Relative Throttle"},
    {"AbsThrottle PosB", "THRPSB2", "Absthrottle Posb"},
    {"AbsThrottle PosC", "THRPSC", "Absthrottle Posc"},
    {"AbsThrottle PosD", "THRPSD", "Absthrottle Posd"},
    {"AbsThrottle PosE", "THRPSE", "Absthrottle Pose"},
    {"AbsThrottle PosF", "THRPSF", "Absthrottle Posf"},
    {"Commanded Throttle", "CMDTHR", "Commanded Throttle"},
    {"TimeWithMilOn", "TMIL", "Timewithmilon"},
    {"TimeSinceCodesCleared", "TCLR", "Timesincecodescleared"},
    {"StftBank1", "STFT1", "Stftbank1"},
    {"LtftBank1", "LTFT1", "Ltftbank1"},
    {"StftBank2", "STFT2", "Stftbank2"},
    {"LtftBank2", "LTFT2", "Ltftbank2"},
    {"DistanceWithMil", "DISMIL", "Distancewithmil"},
    {"EvapPressure", "EVPPRS", "Evappressure"},
    {"AbsoluteLoad", "ABSLOD", "Absoluteload"},
    {"EngineOilTemp", "OILTEMP", "Engineoiltemp"},
    {"FuelInjectTiming", "INJTIM", "Fuelinjecttiming"},
    {"EngineFuelRate", "FULRAT", "Enginefuelrate"},
    {"DriverDemandTorque", "DDTORQ", "Driverdemandtorque"},
    {"ActualEngineTorque", "ACTTORQ", "Actualenginetorque"},
    {"ReferenceEngineTorque", "REFTORQ", "Referenceenginetorque"},
};

// One relay entry of a make section; show_json is the raw "show" member, empty for none.
std::string entry(const std::string& name, const std::string& show_json) {
    // The name is pasted in without JSON escaping, so it must not hold a quote or a backslash.
    std::string text = R"({"name": ")" + name + "\"";
    if (!show_json.empty()) {
        // Raw text goes in unquoted, so entry("Speed", "0") gives {"name": "Speed", "show": 0}
        // with a number as the value.
        text += R"(, "show": )" + show_json;
    }
    return text + "}";
}

// Builds a whole config with Mahindra as the configured make and the entries in its section. The
// Maruti section is present but empty, so tiles read from the wrong section would be missing. No
// entries gives an empty sensors array, which is still valid JSON.
std::string home_config(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& e : entries) {
        // The separator goes before each entry except the first, so no trailing comma is left to
        // spoil the JSON.
        list += (list.empty() ? "" : ", ") + e;
    }
    return R"({"can_port": {"Engine_type": "Mahindra"}, "Maruti": {"sensors": []}, )"
           R"("Mahindra": {"sensors": [)" +
           list + "]}}";
}

// The relay packet for the given states of DO0, DO1, ... in the wire form.
std::string relay_packet(const std::vector<int>& states) {
    // Packet members count from DO0 while the tile labels count from DO1, so the tile marked (DO3)
    // is the member "DO2". The states {1, 0, 1} give "DO0": 1, "DO1": 0, "DO2": 1.
    std::string members;
    for (std::size_t i = 0; i < states.size(); ++i) {
        // The inner parentheses make a std::string first; without them the separator and the next
        // literal would be two char pointers, which cannot be added.
        members +=
            (i ? ", " : "") + ("\"DO" + std::to_string(i) + "\": ") + std::to_string(states[i]);
    }
    // The four closing braces end DO, params, DATA and the packet, in that order.
    return R"({"TYP": 2, "CMD": 1, "DATA": {"method": "status", "params": {"msgid": "do_val", )"
           R"("DO": {)" +
           members + "}}}}";
}

// One grid cell taken apart for the checks. The pointers are borrowed from the window's widgets,
// so a test takes a new list from tiles() after each load instead of using the old one.
struct HomeTile {
    int row;
    int column;
    // Null when the cell's widget is not a QFrame; the label and the switch are then null too.
    QFrame* frame;
    QLabel* label;
    ToggleButton* toggle;
};

}  // namespace

// QObject has to be the first base, as moc requires. The fixture brings the state the tests share:
// the directory, the log, the client, the window and its ui. init and cleanup run around each test
// function and each data row, so relay states and sent packets do not leak from one to the next.
class TestHomePage : public QObject, public WindowFixture<> {
    Q_OBJECT

private:
    // One loader serves a whole test, so the states it remembers survive repeated builds within
    // that test. Several tests below depend on this.
    std::unique_ptr<DynamicSensorLoader> home;

    // Usable only after make_dir has run, as the path lies in the fixture's directory.
    QString config_path() const { return dir->filePath("config.json"); }

    // Writes the config and loads it. False means only that the file could not be written; what
    // the load made of it has to be checked through the tiles, the states or the log. Calling it
    // again replaces the file but keeps the same loader.
    bool build(const std::vector<std::string>& entries) {
        if (!write_text(config_path(), home_config(entries))) {
            return false;
        }
        home->load_sensors();
        return true;
    }

    // Looked up afresh on each call, so the helpers below follow the page as it stands after the
    // latest load.
    QScrollArea* scroll() const { return only_scroll_area(ui->page_2); }

    QGridLayout* grid() const { return scroll_grid(scroll()); }

    // The tiles in the grid's order; a tile without its label or switch is a failure.
    QList<HomeTile> tiles() const {
        QList<HomeTile> out;
        for (const GridCell& cell : grid_cells(grid())) {
            auto* frame = qobject_cast<QFrame*>(cell.widget);
            // A cell of the wrong kind is kept with null pointers, not skipped, so the list size
            // and the positions still match the grid.
            out.push_back({cell.row, cell.column, frame,
                           frame ? frame->findChild<QLabel*>() : nullptr,
                           frame ? frame->findChild<ToggleButton*>() : nullptr});
        }
        return out;
    }

    QStringList labels() const {
        QStringList out;
        for (const HomeTile& t : tiles()) {
            // The placeholder turns a missing label into a readable mismatch in the comparison
            // instead of a crash.
            out << (t.label ? t.label->text() : QString("<no label>"));
        }
        return out;
    }

    // A real press: waits until the switch is laid out and on screen, then clicks it.
    bool press(ToggleButton* toggle) {
        if (toggle == nullptr) {
            return false;
        }
        // In the switch's own coordinates: mouseClick takes it as it is, while the check below
        // maps it to the window first.
        const QPoint centre = toggle->rect().center();
        // qWaitFor keeps the event loop running between tries, which lets a pending layout finish.
        // A test that clicked right after a build could hit a switch that has no final place yet.
        const bool reachable = QTest::qWaitFor(
            [&] {
                // Repeated on every try, because a scroll made before the layout settles may leave
                // the switch out of view.
                scroll()->ensureWidgetVisible(toggle);
                // childAt finds the widget at that spot of the window, so equality proves that the
                // switch is neither scrolled out nor covered there.
                return window->childAt(toggle->mapTo(window.get(), centre)) == toggle;
            },
            kDeadlineMs);
        if (!reachable) {
            return false;
        }
        QTest::mouseClick(toggle, Qt::LeftButton, {}, centre);
        // True means that the click was delivered, not that the switch changed; callers check the
        // effect themselves.
        return true;
    }

    // Left edge of the knob when the switch is on. The knob rests at 3 when off; for a switch of
    // 50 by 25 the on position is 50 - 25 + 3 = 28.
    static int knob_on(const ToggleButton* toggle) {
        return toggle->width() - toggle->height() + 3;
    }

private slots:
    // The directory comes first because the loader is given a path inside it, and the window and
    // client must exist before the loader is built on them. No config is written and nothing is
    // loaded here, so each test starts with no payloads and no states. A failure here keeps the
    // test itself from running.
    void init() {
        QVERIFY(make_dir());
        capture_log();
        make_window();
        home =
            std::make_unique<DynamicSensorLoader>(ui->page_2, config_path().toStdString(), *client);
        // Widgets on a page that is not current are hidden, and press would wait for them until
        // its deadline.
        ui->stackedWidget->setCurrentWidget(ui->page_2);
        QVERIFY(show_window());
    }
    void cleanup() {
        // The loader was built on the page and the client, so it goes before the window is
        // dropped.
        home.reset();
        drop_window();
    }

    void sensor_map_table() {
        // The sizes are compared first, since a mismatch ends the test here and the loop can then
        // index both tables with the same i.
        QCOMPARE(SENSOR_MAP.size(), std::size(kSensorMap));
        QCOMPARE(SENSOR_MAP.front().label, std::string_view("Engine Load"));
        QCOMPARE(SENSOR_MAP.front().key, std::string_view("ENGLD"));
        QCOMPARE(SENSOR_MAP.back().label, std::string_view("ReferenceEngineTorque"));
        QCOMPARE(SENSOR_MAP.back().key, std::string_view("REFTORQ"));
        QSet<QString> labels, keys;
        for (std::size_t i = 0; i < SENSOR_MAP.size(); ++i) {
            const SensorMapRow& row = SENSOR_MAP[i];
            const MapRow& want = kSensorMap[i];
            // Rows are named from 1 in failure messages. The bytes sit in a variable because
            // constData points into them.
            const QByteArray where = "row " + QByteArray::number(int(i) + 1);
            QVERIFY2(row.label == want.label, where.constData());
            QVERIFY2(row.key == want.key, where.constData());
            // A string_view need not end in a null character, so its length is passed along with
            // its data.
            QCOMPARE(shown_label(QString::fromUtf8(row.label.data(), qsizetype(row.label.size()))),
                     QString(want.shown));
            QCOMPARE(sensor_key_of(std::string(row.label)), std::string(want.key));
            labels.insert(QString::fromUtf8(row.label.data(), qsizetype(row.label.size())));
            keys.insert(QString::fromUtf8(row.key.data(), qsizetype(row.key.size())));
        }
        // The sets drop duplicates, so 56 in each proves that no label and no key repeats. Two
        // labels with one key would share a single relay state.
        QCOMPARE(labels.size(), 56);
        QCOMPARE(keys.size(), 56);
    }

    void shown_label_rule_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("underscores become spaces") << "oxygen_sensor_1"
                                                   << "Oxygen Sensor 1";
        // Digits stay and start a new run of letters: ABC becomes Abc, def becomes Def, and the
        // lone G after the 4 stays a capital.
        QTest::newRow("digits end a run") << "ABC123def4G"
                                          << "Abc123Def4G";
        QTest::newRow("already title case") << "Engine Load"
                                            << "Engine Load";
        QTest::newRow("empty") << ""
                               << "";
    }
    void shown_label_rule() {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(shown_label(name), shown);
    }

    void tile_label_and_key_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("key");
        QTest::newRow("letters after digits") << "Catalyst TempB1S1"
                                              << "Catalyst Tempb1S1"
                                              << "CTB1S1";
        QTest::newRow("inner capitals lowered") << "MassAir FlowRate"
                                                << "Massair Flowrate"
                                                << "MSFLRT";
        QTest::newRow("one word with a digit") << "OxygenSensor7"
                                               << "Oxygensensor7"
                                               << "O2S7";
        // shown_label would turn this into "Horn Relay Two"; the expected text shows that the rule
        // is applied to listed names only, and that an unlisted name serves as its own key.
        QTest::newRow("unlisted: shown as it is") << "horn_relay TWO"
                                                  << "horn_relay TWO"
                                                  << "horn_relay TWO";
        // Only the exact label is listed.
        QTest::newRow("listed label in other case") << "engine rpm"
                                                    << "engine rpm"
                                                    << "engine rpm";
    }
    void tile_label_and_key() {
        QFETCH(QString, name);
        QFETCH(QString, label);
        QFETCH(QString, key);
        // The hidden Speed entry comes first so that the tile under test is the second entry.
        QVERIFY(build({entry("Speed", "0"), entry(name.toStdString(), "1")}));
        // The number is the entry's place in the config, not the tile's place in the grid: the
        // only tile shown is marked DO2.
        QCOMPARE(labels(), QStringList{label + "\n(DO2)"});
        // Comparing the whole map proves that the hidden entry has a state as well, 0 under its
        // short key, and that nothing else was added.
        QCOMPARE(home->GLOBAL_SENSOR_STATES,
                 (std::map<std::string, int>{{"SPD", 0}, {key.toStdString(), 1}}));
    }

    void press_sends_whole_relay_packet() {
        QVERIFY(build({entry("Engine Rpm", "1"), entry("Speed", "0"), entry("Coolant Temp", "1")}));
        const QList<HomeTile> shown = tiles();
        // Checked before the list is indexed, as a missing tile would otherwise be read past the
        // end.
        QCOMPARE(shown.size(), 2);
        QVERIFY(shown[0].label->text().endsWith("(DO1)"));
        QVERIFY(shown[1].label->text().endsWith("(DO3)"));
        QCOMPARE(labels(), (QStringList{"Engine Rpm\n(DO1)", "Coolant Temp\n(DO3)"}));
        QVERIFY(shown[0].toggle->isChecked());
        QVERIFY(shown[1].toggle->isChecked());
        // Building only stops app's running work; the relays stay as they are.
        QCOMPARE(client->payloads(), std::vector<std::string>{kIdle});

        QVERIFY(press(shown[1].toggle));
        // Written out in full rather than built with relay_packet, so the wire form is also
        // checked without that helper. Engine Rpm stays 1, the hidden Speed is 0, and the pressed
        // Coolant Temp goes to 0.
        const std::string off =
            R"({"TYP": 2, "CMD": 1, "DATA": {"method": "status", "params": {"msgid": "do_val", )"
            R"("DO": {"DO0": 1, "DO1": 0, "DO2": 0}}}})";
        QCOMPARE(client->payloads(), (std::vector<std::string>{kIdle, off}));
        for (const auto& sent : client->sent) {
            QCOMPARE(sent.topic, std::string("dt/ui_to_app/cmd"));
            QCOMPARE(sent.qos, 0);
            QVERIFY(!sent.retain);
        }
        QVERIFY(!shown[1].toggle->isChecked());
        QVERIFY(shown[0].toggle->isChecked());
        QCOMPARE(home->GLOBAL_SENSOR_STATES["COLTMP"], 0);
        QCOMPARE(log->count("COLTMP toggled → 0"), 1);
        QCOMPARE(log->count("[MQTT] Published: " + off), 1);
        // The state and the packet change with the click, but the knob slides, so its final
        // position has to be waited for.
        QTRY_COMPARE_WITH_TIMEOUT(shown[1].toggle->get_circle_position(), 3, kDeadlineMs);

        // The same switch again turns it back on.
        QVERIFY(press(shown[1].toggle));
        QCOMPARE(client->payloads().back(), relay_packet({1, 0, 1}));
        QVERIFY(shown[1].toggle->isChecked());
        QCOMPARE(log->count("COLTMP toggled → 1"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(shown[1].toggle->get_circle_position(), knob_on(shown[1].toggle),
                                  kDeadlineMs);
    }

    void same_name_shares_one_state() {
        QVERIFY(build({entry("Speed", "1"), entry("Engine Rpm", "1"), entry("Speed", "1")}));
        const QList<HomeTile> shown = tiles();
        QCOMPARE(shown.size(), 3);
        // Lets the twin's opening slide end before the press; otherwise the check for a stopped
        // animation below could catch that slide instead of one caused by the press.
        QTRY_COMPARE_WITH_TIMEOUT(shown[2].toggle->get_circle_position(), knob_on(shown[2].toggle),
                                  kDeadlineMs);

        QVERIFY(press(shown[0].toggle));
        // One press turns off both DO0 and DO2, because each entry takes its value from the state
        // under SPD.
        QCOMPARE(client->payloads().back(), relay_packet({0, 1, 0}));
        QCOMPARE(home->GLOBAL_SENSOR_STATES["SPD"], 0);
        // The twin's switch keeps its picture until the next build.
        QVERIFY(shown[2].toggle->isChecked());
        QCOMPARE(shown[2].toggle->get_circle_position(), knob_on(shown[2].toggle));
        QCOMPARE(shown[2].toggle->animation()->state(), QAbstractAnimation::Stopped);

        // The file still says 1 for Speed, so the two switches found off below come from the
        // remembered state.
        home->load_sensors();
        const QList<HomeTile> rebuilt = tiles();
        QCOMPARE(rebuilt.size(), 3);
        QVERIFY(!rebuilt[0].toggle->isChecked());
        QVERIFY(rebuilt[1].toggle->isChecked());
        QVERIFY(!rebuilt[2].toggle->isChecked());
    }

    void switched_off_stays_off_after_rebuild() {
        QVERIFY(build({entry("Engine Rpm", "1"), entry("Speed", "1")}));
        QVERIFY(press(tiles()[0].toggle));
        QCOMPARE(client->payloads().back(), relay_packet({0, 1}));

        home->load_sensors();
        const QList<HomeTile> rebuilt = tiles();
        QCOMPARE(rebuilt.size(), 2);
        QVERIFY(!rebuilt[0].toggle->isChecked());
        // Read without waiting: a switch built in the off state has its knob at 3 from the start,
        // while the one that is on still has to slide.
        QCOMPARE(rebuilt[0].toggle->get_circle_position(), 3);
        QVERIFY(rebuilt[1].toggle->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(rebuilt[1].toggle->get_circle_position(),
                                  knob_on(rebuilt[1].toggle), kDeadlineMs);
        QCOMPARE(home->GLOBAL_SENSOR_STATES["ENGRPM"], 0);
        // The rebuild sent only the stop, no relay packet.
        QCOMPARE(client->payloads(),
                 (std::vector<std::string>{kIdle, relay_packet({0, 1}), kIdle}));
    }

    void entry_hidden_on_disk_sends_zero() {
        QVERIFY(build({entry("Engine Rpm", "1"), entry("Speed", "1")}));
        QCOMPARE(tiles().size(), 2);

        // Same loader, new file: the relay that was on loses its tile while its state is still
        // remembered.
        QVERIFY(build({entry("Engine Rpm", "0"), entry("Speed", "1")}));
        QCOMPARE(labels(), QStringList{"Speed\n(DO2)"});
        // A build never overwrites a state it already knows.
        QCOMPARE(home->GLOBAL_SENSOR_STATES["ENGRPM"], 1);

        QVERIFY(press(tiles()[0].toggle));
        // Engine Rpm is sent as 0 although its remembered state was 1, since the file now hides
        // it. Speed is 0 because of the press, which also brings the remembered Engine Rpm state
        // down to 0.
        QCOMPARE(client->payloads().back(), relay_packet({0, 0}));
        QCOMPARE(home->GLOBAL_SENSOR_STATES["ENGRPM"], 0);
        QCOMPARE(home->GLOBAL_SENSOR_STATES["SPD"], 0);
    }

    void no_entries_empty_page_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("logged");
        // Mahindra has a visible entry here but the configured make is Tata, so a tile would mean
        // that the wrong section was read.
        QTest::newRow("no section for the make")
            << R"({"can_port": {"Engine_type": "Tata"}, "Mahindra": {"sensors": [{"name": "Speed", "show": 1}]}})"
            << false;
        QTest::newRow("section without sensors")
            << R"({"can_port": {"Engine_type": "Mahindra"}, "Mahindra": {}})" << false;
        QTest::newRow("empty sensors")
            << R"({"can_port": {"Engine_type": "Mahindra"}, "Mahindra": {"sensors": []}})" << false;
        QTest::newRow("not JSON") << R"({"can_port": {"Engine_type": )" << true;
        // An empty config text tells the test to remove the file instead of writing one.
        QTest::newRow("no file") << "" << true;
    }
    void no_entries_empty_page() {
        QFETCH(QString, config);
        QFETCH(bool, logged);
        // Starts from a page with one tile, so the empty page checked later proves that the old
        // tile was removed.
        QVERIFY(build({entry("Speed", "1")}));
        QCOMPARE(tiles().size(), 1);

        if (config.isEmpty()) {
            QVERIFY(QFile::remove(config_path()));
        } else {
            QVERIFY(write_text(config_path(), config.toStdString()));
        }
        // Drops the lines of the first build, so the count and the first line below belong to the
        // second load.
        log->clear();
        home->load_sensors();
        QVERIFY(scroll());
        QVERIFY(tiles().isEmpty());
        QVERIFY(home->sensors_config().empty());
        QCOMPARE(log->count(kLoadFailed), logged ? 1 : 0);
        // The stop is sent on both loads, even when the second one cannot read its config.
        QCOMPARE(client->payloads(), (std::vector<std::string>{kIdle, kIdle}));
        if (logged) {
            QVERIFY(QString::fromStdString(log->lines().front()).startsWith(kLoadFailed));
        }
    }

    void more_than_twelve_entries() {
        std::vector<std::string> entries;
        QStringList expected;
        std::vector<int> states;
        for (int i = 0; i < 15; ++i) {
            const std::string name = "Relay " + std::to_string(i + 1);
            // Hides "Relay 6", which leaves 14 tiles and makes the labels jump from DO5 to DO7.
            const bool hidden = i == 5;
            entries.push_back(entry(name, hidden ? "0" : "1"));
            if (!hidden) {
                expected << QString::fromStdString(name) + QString("\n(DO%1)").arg(i + 1);
            }
            states.push_back(hidden ? 0 : 1);
        }
        QVERIFY(build(entries));
        const QList<HomeTile> shown = tiles();
        QCOMPARE(labels(), expected);
        for (int k = 0; k < shown.size(); ++k) {
            // Tiles fill rows of four in order, and the hidden entry leaves no gap. The last tile
            // has k = 13, which puts it in row 3, column 1.
            QCOMPARE(shown[k].row, k / 4);
            QCOMPARE(shown[k].column, k % 4);
        }
        // A tile of the last row, scrolled into view for the press.
        QVERIFY(press(shown.back().toggle));
        // The last tile belongs to the last entry, so only the final state changes; the hidden
        // sixth one is 0 already.
        states.back() = 0;
        QCOMPARE(client->payloads().back(), relay_packet(states));
    }

    void tile_look() {
        // Nine entries give eight tiles, as Speed is hidden. They mix one-line and longer names, a
        // name that is not listed, and a "show" of 2.
        QVERIFY(build({entry("Engine Rpm", "1"), entry("Coolant Temp", "1"), entry("Speed", "0"),
                       entry("Throttle Pos", "1"), entry("MassAir FlowRate", "1"),
                       entry("Oxygen Sensor1", "1"), entry("Catalyst TempB1S1", "1"),
                       entry("Fuel_Pump relay", "1"), entry("Intake Temp", "2")}));
        // Turned off before the picture, so both switch faces show.
        QVERIFY(press(tiles()[1].toggle));

        QCOMPARE(ui->page_2->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
        QVERIFY(scroll()->widgetResizable());
        QCOMPARE(scroll()->parentWidget(), ui->page_2);
        QCOMPARE(grid()->spacing(), 20);
        QCOMPARE(grid()->contentsMargins(), QMargins(20, 20, 20, 20));

        const QList<HomeTile> shown = tiles();
        QCOMPARE(shown.size(), 8);
        for (const HomeTile& t : shown) {
            // Stops the test before the lines below use a pointer that is null.
            QVERIFY(t.frame && t.label && t.toggle);
            QCOMPARE(t.frame->styleSheet(), QString(TILE_STYLE));
            QCOMPARE(t.frame->minimumWidth(), 160);
            QCOMPARE(t.frame->frameShape(), QFrame::StyledPanel);
            auto* row = qobject_cast<QHBoxLayout*>(t.frame->layout());
            QVERIFY(row);
            QCOMPARE(row->contentsMargins(), QMargins(10, 10, 10, 10));
            QCOMPARE(row->spacing(), 10);
            QCOMPARE(t.label->font().pixelSize(), px_of_pt(10));
            QVERIFY(t.label->font().bold());
            QCOMPARE(t.label->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
            QVERIFY(t.label->wordWrap());
            QCOMPARE(t.toggle->size(), QSize(50, 25));
            QCOMPARE(t.toggle->parentWidget(), t.frame);
            const int knob = t.toggle->isChecked() ? knob_on(t.toggle) : 3;
            // Waiting here also makes sure that the sliding is over before the screenshot is
            // taken.
            QTRY_COMPARE_WITH_TIMEOUT(t.toggle->get_circle_position(), knob, kDeadlineMs);
        }
        QCOMPARE(knob_on(shown[0].toggle), 28);
        QVERIFY(!shown[1].toggle->isChecked());
        // "show" other than 0 and 1: a tile, switched off at first sight.
        QCOMPARE(shown.back().label->text(), QString("Intake Temp\n(DO9)"));
        QVERIFY(!shown.back().toggle->isChecked());

        // Every label reads whole inside its tile, beside its switch.
        for (const HomeTile& t : shown) {
            const QRect text = t.label->geometry();
            QVERIFY(t.frame->rect().contains(text));
            QVERIFY(text.right() < t.toggle->geometry().left());
            // heightForWidth gives the height the wrapped text needs at the label's present width;
            // more than the label has would mean that lines are cut off.
            QVERIFY(t.label->heightForWidth(text.width()) <= text.height());
        }
        QVERIFY(save_screenshot(window.get(), "home_page.png"));
    }
};

// The moc include after it is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
STATION_TEST_MAIN(TestHomePage)
#include "test_home_page.moc"
