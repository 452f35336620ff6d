// The settings overlay, the live-settings table at boot and the availability
// refresh of config.json. Screenshots go to <build>/tests/ui/screenshots.
#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>
#include <ctime>
#include <memory>

#include "ui/settings/settings.h"
#include "ui/window/loading.h"
#include "ui/window/toggle_button.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

namespace {

// Long enough for a busy machine; the overlay's own times are checked apart.
constexpr int kDeadlineMs = 10000;

// Column 3 holds a container widget with the switch somewhere inside it, so the switch is looked
// up as a child. The result is null when the cell has no widget or the widget holds no
// ToggleButton.
ToggleButton* live_switch(const Ui_Form& ui, int row) {
    QWidget* cell = ui.tblLive->cellWidget(row, 3);
    return cell ? cell->findChild<ToggleButton*>() : nullptr;
}

// No switch of tblLive is sliding.
bool switches_at_rest(const Ui_Form& ui) {
    for (int row = 0; row < ui.tblLive->rowCount(); ++row) {
        // The result of live_switch() is used without a null check, so each row must already have
        // its switch, as after load_live_settings(). A table without rows counts as at rest.
        if (live_switch(ui, row)->animation()->state() != QAbstractAnimation::Stopped) {
            return false;
        }
    }
    return true;
}

// The overlay's timers are reached by object name among the direct children of the application
// object. A timer that is renamed or given another parent is no longer found, and the result is
// then null.
QTimer* overlay_timer(const char* name) {
    return QCoreApplication::instance()->findChild<QTimer*>(QString::fromLatin1(name),
                                                            Qt::FindDirectChildrenOnly);
}

}  // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so every case
// gets its own folder, log and window. The overlay is reached through free functions such as
// settings_overlay(), not through the window, which is why cleanup() takes it down explicitly.
// Waits run the event loop until a condition holds, so the real timers drive the tests.
class TestSettings : public QObject, public WindowFixture<> {
    Q_OBJECT

private:
    // One entry per tick, oldest first. The same test object serves all the tests and init() does
    // not clear the list, so a test must call record_ticks() before it reads it.
    QStringList ticks;  // see record_ticks()
    // Kept so that cleanup() can end the recording. The receiver is the test object, which lives
    // on after the test and so would not end the connection by itself.
    QMetaObject::Connection tick_recorder;

    QString overlay_text() const {
        return settings_overlay() ? settings_overlay()->message() : QString("<none>");
    }

    // From now on records the overlay's text at every tick of its countdown, in the
    // tick itself right after the overlay's own handler: however late the test gets
    // to look, it misses no step. Connect after the show, which drops connections.
    bool record_ticks() {
        QTimer* countdown = overlay_timer(kCountdownTimerName);
        // A false result lets the caller's QVERIFY stop the test at the right place.
        if (countdown == nullptr) {
            return false;
        }
        ticks.clear();
        // Qt calls slots in the order they were connected. The overlay's own handler was connected
        // during the show, so it has already written the new text when this lambda reads it.
        tick_recorder =
            connect(countdown, &QTimer::timeout, this, [this] { ticks << overlay_text(); });
        return true;
    }

private slots:
    void init() {
        QVERIFY(make_dir());
        // Captured before the window is made, so that lines logged from then on can be counted.
        capture_log();
        make_window();
        // Starts from the unlocked state; otherwise a test could not tell the overlay's lock from
        // the initial value.
        ui->sidebar_enabled = true;
        QVERIFY(show_window());
        // A stacked widget hides the pages that are not current. The overlay sits on page_6, so
        // its isVisible() can be true only while that page is shown.
        ui->stackedWidget->setCurrentWidget(ui->page_6);
    }
    // Also runs after a test that failed and returned early, when an overlay may still be up. The
    // overlay is hidden before drop_window() because S_hide_loading() works on the widgets of *ui.
    void cleanup() {
        disconnect(tick_recorder);
        S_hide_loading(nullptr, *ui);
        drop_window();
    }

    // Each entry gets a name and an age, the removal runs once, and then the return value, the
    // surviving entries and the log are compared. A file of 30 s must stay and one of 61 s must
    // go, so the age limit lies between these two.
    void stale_config_temporaries_removed() {
        const QString config = dir->filePath("config.json");
        QVERIFY(write_text(config, "{\"kept\": 1}"));
        // Most entries that stay break one rule at a time. Some have the right name but are too
        // young; others are old enough but have 3 or 7 characters after "tmp-", a dot among the 6,
        // or another prefix or suffix. The folder has a fitting name and age and stays because it
        // is not a file.
        const struct {
            const char* name;
            int age_s;  // last change so long ago
            bool stays;
        } entries[] = {
            {"config.json.tmp-a1B2c3", 120, false},  // an interrupted save
            {"config.json.tmp-ZZZZZZ", 61, false},
            {"config.json.tmp-q1w2e3", 0, true},      // written just now: a write in progress
            {"config.json.tmp-y0ung1", 30, true},     // the daemon's restore may still run
            {"ecu_info.json.tmp-a1B2c3", 120, true},  // the daemon's own file
            {"config.json.tmp-abc", 120, true},       // not what the writer makes
            {"config.json.tmp-abc1234", 120, true},
            {"config.json.tmp-ab.123", 120, true},
            {"config.json.bak", 120, true},
            {"xconfig.json.tmp-a1B2c3", 120, true},
            {"config.json.tmp-dir123", 120, true},  // a folder
        };
        for (const auto& e : entries) {
            const QString path = dir->filePath(e.name);
            // The folder entry is recognised by the end of its name; the table has no separate
            // column for it.
            if (QString(e.name).endsWith("dir123")) {
                QVERIFY(QDir().mkdir(path));
            } else {
                QVERIFY(write_text(path, "{\"half"));
            }
            // The times are set after the entry is created, since creating it stamps it with the
            // current time. The first element is the access time, the second the modification
            // time. A slow machine only adds to the age, so the 61 s entry cannot drop back under
            // the limit.
            const timespec times[2] = {{std::time(nullptr) - e.age_s, 0},
                                       {std::time(nullptr) - e.age_s, 0}};
            QVERIFY2(utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, 0) == 0, e.name);
        }
        // The two entries counted are those of 120 s and 61 s at the top of the table.
        QCOMPARE(remove_stale_config_temporaries(config.toStdString()), 2);
        for (const auto& e : entries) {
            // Comparing with the expected flag catches both mistakes: a leftover that was kept and
            // a file that was wrongly removed.
            QVERIFY2(QFileInfo::exists(dir->filePath(e.name)) == e.stays, e.name);
        }
        QCOMPARE(read_text(config), std::string("{\"kept\": 1}"));
        QCOMPARE(
            log->count("[Main] Removed 2 leftover temporary file(s) of " + config.toStdString()),
            1);
        // Nothing left to remove: no line.
        const std::size_t lines = log->lines().size();
        // The folder still holds the entries that must stay, so this also shows that a second run
        // does not take them. The result 0 means nothing to do, as opposed to -1 for a folder that
        // cannot be read.
        QCOMPARE(remove_stale_config_temporaries(config.toStdString()), 0);
        QCOMPARE(log->lines().size(), lines);
        // A folder that cannot be read is reported.
        const std::string nowhere = dir->filePath("missing/config.json").toStdString();
        QCOMPARE(remove_stale_config_temporaries(nowhere), -1);
        // The searched text stops after "opendir ", so the wording of the system's error is left
        // open.
        QCOMPARE(log->count("[Main] Leftover temporary files of " + nowhere + ": opendir "), 1);
    }

    void overlay_counts_down_and_hides() {
        // Started before the show, so the measured time cannot be shorter than the time the
        // overlay was really up.
        QElapsedTimer shown;
        shown.start();
        S_show_loading(ui->page_6, *ui, "Saving Settings…", 3000);
        QVERIFY(record_ticks());
        LoadingWindow* overlay = settings_overlay();
        QVERIFY(overlay);
        QCOMPARE(overlay->attached_widget(), ui->page_6);
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->size(), QSize(881, 600));
        // The event loop has not run since the show, so no tick has come and the place for the
        // seconds is still empty.
        QCOMPARE(overlay_text(), QString("Saving Settings… (s)"));
        QCOMPARE(log->count("[SettingsPage] 🔄 Loading started: 'Saving Settings…'"), 1);
        // Locked: sidebar items, list, gate, settings button (signals blocked), page.
        QVERIFY(!ui->sidebar_enabled);
        QVERIFY(!ui->listWidget->isEnabled());
        // Disabling a list widget does not change the flags of its items, so the item is checked
        // apart from the list.
        QVERIFY(!(ui->listWidget->item(0)->flags() & Qt::ItemIsEnabled));
        QVERIFY(!ui->btnSetting->isEnabled());
        QVERIFY(ui->btnSetting->signalsBlocked());
        QCOMPARE(ui->btnSetting->focusPolicy(), Qt::NoFocus);
        QVERIFY(!ui->page_6->isEnabled());

        // Waits for the first tick so that the screenshot shows a number of seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!ticks.isEmpty(), kDeadlineMs);
        QVERIFY(save_screenshot(window.get(), "settings_overlay_countdown.png"));
        QTRY_VERIFY_WITH_TIMEOUT(!settings_overlay_active(), kDeadlineMs);
        // Hidden by its 3 s timer (a coarse timer may fire up to 5 % early).
        QVERIFY2(shown.elapsed() >= 2850, qPrintable(QString::number(shown.elapsed())));
        // One step a second; a last "(00s)" when that tick comes just before the hide.
        QCOMPARE(ticks.mid(0, 2),
                 QStringList({"Saving Settings… (02s)", "Saving Settings… (01s)"}));
        // With 3000 ms the ticks at 1 s and 2 s give 02 and 01. The tick at 3 s falls due together
        // with the hide, and either may come first. More than one extra entry fails, because the
        // rest must equal a list of exactly one text.
        QVERIFY2(ticks.size() == 2 || ticks.mid(2) == QStringList{"Saving Settings… (00s)"},
                 qPrintable(ticks.join(" | ")));
        QCOMPARE(settings_overlay(), nullptr);
        QCOMPARE(log->count("[SettingsPage] ⏱ Auto-hidden after timeout."), 1);
        // From here the checks mirror the list of locks above: the hide by the timer has to undo
        // each of them, including the blocked signals of the settings button.
        QVERIFY(ui->sidebar_enabled);
        QVERIFY(ui->listWidget->isEnabled());
        QVERIFY(ui->listWidget->item(0)->flags() & Qt::ItemIsEnabled);
        QVERIFY(ui->btnSetting->isEnabled());
        QVERIFY(!ui->btnSetting->signalsBlocked());
        QVERIFY(ui->page_6->isEnabled());
    }

    // The count after the first second is 90 - 1 = 89. The test then hides the overlay by hand, so
    // it does not wait out the 90 s.
    void long_timeout_counts_from_89() {
        S_show_loading(ui->page_6, *ui, "Saving Settings…", 90000);
        QVERIFY(record_ticks());
        QTRY_VERIFY_WITH_TIMEOUT(!ticks.isEmpty(), kDeadlineMs);
        // The first recorded text is compared, not the current one, so it does not matter if more
        // ticks have come by now.
        QCOMPARE(ticks.first(), QString("Saving Settings… (89s)"));
        S_hide_loading(ui->page_6, *ui);
        QVERIFY(!settings_overlay_active());
    }

    void timeout_zero_stays_until_hidden() {
        // Uses another page than the other tests, which shows that the overlay attaches to the
        // page it is given. That page must be current for the isVisible() check below.
        ui->stackedWidget->setCurrentWidget(ui->page_5);
        S_show_loading(ui->page_5, *ui, "Installing update", 0);
        // Nothing to count down: the first tick stops the countdown, and no hide is due.
        QTimer* countdown = overlay_timer(kCountdownTimerName);
        QTimer* auto_hide = overlay_timer(kAutoHideTimerName);
        QVERIFY(countdown && auto_hide);
        QVERIFY(!auto_hide->isActive());
        // The spy is set up before the event loop runs again, so it cannot miss the first tick.
        QSignalSpy tick(countdown, &QTimer::timeout);
        QVERIFY(tick.wait(kDeadlineMs));
        QVERIFY(!countdown->isActive());
        QVERIFY(!auto_hide->isActive());
        QVERIFY(settings_overlay_active());
        // The tick that stopped the countdown has left the text without a number.
        QCOMPARE(overlay_text(), QString("Installing update (s)"));
        QVERIFY(settings_overlay()->isVisible());
        S_hide_loading(ui->page_5, *ui);
        QCOMPARE(settings_overlay(), nullptr);
        // The hide by hand writes another line than the hide by the timer, so the log tells which
        // of the two ended the overlay.
        QCOMPARE(log->count("[SettingsPage] ✅ Loading animation stopped manually."), 1);
    }

    void second_show_replaces_first() {
        S_show_loading(ui->page_6, *ui, "First", 1000);
        // A QPointer becomes null when its object is deleted. This allows asking about the first
        // overlay later without touching freed memory.
        QPointer<LoadingWindow> first = settings_overlay();
        QElapsedTimer second_shown;
        // Started after the first show, so that the time checked at the end belongs to the second
        // overlay alone.
        second_shown.start();
        S_show_loading(ui->page_6, *ui, "Second", 3000);
        QVERIFY(record_ticks());
        QVERIFY(settings_overlay() != first.data());
        // Only the second timeout counts: at the second tick (2 s), past the first one's
        // timeout, the second overlay still counts down. Timers that are due fire in the
        // order of their times, so a hide due at 1 s would have come first.
        QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 2, kDeadlineMs);
        QCOMPARE(ticks.mid(0, 2), QStringList({"Second (02s)", "Second (01s)"}));
        QVERIFY(first.isNull() || !first->isVisible());
        // findChildren() also returns hidden widgets, so a first overlay that was merely hidden
        // but still a child of the page would make this 2.
        QCOMPARE(ui->page_6->findChildren<LoadingWindow*>().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!settings_overlay_active(), kDeadlineMs);
        // 3000 ms less the 5 % of a coarse timer is 2850 ms. A hide by the first overlay's 1000 ms
        // would be far below that.
        QVERIFY2(second_shown.elapsed() >= 2850,
                 qPrintable(QString::number(second_shown.elapsed())));
        // Two shows but one automatic hide: the replaced overlay must not report a timeout of its
        // own.
        QCOMPARE(log->count("Auto-hidden"), 1);
    }

    void hide_within_100_ms_beats_the_delayed_show() {
        // The timeout of 5000 ms is far longer than the wait below, so an overlay that wrongly
        // appeared would still be there to be found.
        S_show_loading(ui->page_6, *ui, "Quick", 5000);
        S_hide_loading(ui->page_6, *ui);
        // The delayed show is due 100 ms after the show; a timer started now and due
        // later fires after it.
        bool delayed_show_past = false;
        // At 250 ms this timer is due 150 ms after the delayed show, so once it has fired the
        // delayed show has had its turn.
        QTimer::singleShot(250, this, [&delayed_show_past] { delayed_show_past = true; });
        QTRY_VERIFY_WITH_TIMEOUT(delayed_show_past, kDeadlineMs);
        QCOMPARE(settings_overlay(), nullptr);
        // Looks among the page's children as well, which would find an overlay that
        // settings_overlay() does not know about.
        QCOMPARE(ui->page_6->findChildren<LoadingWindow*>().size(), 0);
        QVERIFY(ui->page_6->isEnabled());
        QVERIFY(ui->sidebar_enabled);
    }

    void hide_without_overlay_only_unlocks() {
        // The lock is set by hand without a show, so there is no overlay to remove and just the
        // unlocking is left to check.
        ui->page_6->setEnabled(false);
        ui->sidebar_enabled = false;
        S_hide_loading(ui->page_6, *ui);
        QVERIFY(ui->page_6->isEnabled());
        QVERIFY(ui->sidebar_enabled);
    }

    void live_table_and_availability() {
        const ojson config = ojson::parse(R"({"live_page": {"sensors": [
            {"name": "ENGLD", "fname": "Calculated Engine Load Value", "unit": "%", "show": 1},
            {"name": "COLTMP", "fname": "Engine Coolant Temperature", "unit": "C", "show": 0},
            {"name": "ENGRPM", "fname": "Engine RPM", "unit": "rpm", "show": 1},
            {"name": "SPD", "fname": "Vehicle Speed", "unit": "km/h", "show": 1}
        ]}})");
        load_live_settings(*ui, config);
        QCOMPARE(ui->tblLive->rowCount(), 4);
        // A freshly built table shows "NA" and switches off in all rows, even where the
        // configuration says "show": 1. Availability comes later through update_live_status().
        for (int row = 0; row < 4; ++row) {
            QCOMPARE(ui->tblLive->item(row, 0)->text(), QString::number(row + 1));
            QCOMPARE(ui->tblLive->item(row, 2)->text(), QString("NA"));
            QVERIFY(live_switch(*ui, row));
            QVERIFY(!live_switch(*ui, row)->isChecked());
        }
        // The name is a label inside a cell widget, not a table item, so it is read through
        // cellWidget().
        QLabel* name = ui->tblLive->cellWidget(1, 1)->findChild<QLabel*>();
        QVERIFY(name);
        QCOMPARE(name->text(), QString("Engine Coolant Temperature"));

        // Values by position; a value that does not convert counts as 0; a list
        // longer than the table stops at the last row.
        update_live_status(*ui, {ojson(1), ojson(0), ojson("x"), ojson("1"), ojson(1)});
        // The list sent was 1, 0, "x", "1" and 1. The text "1" converts and makes row 3 available,
        // "x" becomes 0 and gives "NA", and the fifth value has no row.
        const QStringList expected{"Available", "NA", "NA", "Available"};
        for (int row = 0; row < 4; ++row) {
            QCOMPARE(ui->tblLive->item(row, 2)->text(), expected[row]);
            const bool on = expected[row] == "Available";
            // Rows 0 and 3 are available and have "show": 1, so they turn on. Row 2 also has
            // "show": 1 but stays off and disabled because it is not available.
            QCOMPARE(live_switch(*ui, row)->isChecked(), on);
            QCOMPARE(live_switch(*ui, row)->isEnabled(), on);
        }
        // A shorter list leaves the remaining rows as they are.
        update_live_status(*ui, {ojson(0)});
        // The one value 0 turns row 0 from "Available" to "NA", while row 3 keeps its state from
        // the call before.
        QCOMPARE(ui->tblLive->item(0, 2)->text(), QString("NA"));
        QCOMPARE(ui->tblLive->item(3, 2)->text(), QString("Available"));
        // A changed switch slides to its new position, so the screenshot waits until the switches
        // show where they end up.
        QTRY_VERIFY_WITH_TIMEOUT(switches_at_rest(*ui), kDeadlineMs);
        QVERIFY(save_screenshot(window.get(), "settings_live_table.png"));

        // A broken configuration is logged and changes nothing.
        log->clear();
        // Here "sensors" is a number instead of a list. The four rows must survive, so the error
        // has to take effect before the table is emptied.
        load_live_settings(*ui, ojson::parse(R"({"live_page": {"sensors": 5}})"));
        QCOMPARE(log->count("[Error] load_live_settings: "), 1);
        QCOMPARE(ui->tblLive->rowCount(), 4);
    }

    // Qt Test calls this function first and then runs update_show_values_byte_exact() once per
    // row. The column names and types must match the QFETCH lines there.
    void update_show_values_byte_exact_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("ecu_info");
        QTest::addColumn<QString>("expected");
        // ENGLD goes from 0 to 1 and ENGRPM from 1 to 0 by their names in LIVE_PIDS. NOSUCH is not
        // listed there and goes from 1 to 0. In the third sensor "show" keeps its place as the
        // first member.
        QTest::newRow("flags from LIVE_PIDS, unknown name 0, order and other members kept")
            << R"({"can_port":{"padding":85,"BR":500000,"Can_Type":"CAN","Engine_type":"Jeep"},
                  "live_page":{"sensors":[
                    {"name":"ENGLD","fname":"Load","unit":"%","show":0},
                    {"name":"NOSUCH","fname":"Other","unit":"","show":1},
                    {"show":1,"name":"ENGRPM","fname":"Rpm","unit":"rpm"}],
                   "sensor_count":3},
                  "extra":[1,{"k":null}],"empty":{}})"
            << R"({"ECU_INFO":{"VID":"X"},"LIVE_PIDS":{"ENGLD":1,"ENGRPM":0}})"
            << "{\n"
               "    \"can_port\": {\n"
               "        \"padding\": 85,\n"
               "        \"BR\": 500000,\n"
               "        \"Can_Type\": \"CAN\",\n"
               "        \"Engine_type\": \"Jeep\"\n"
               "    },\n"
               "    \"live_page\": {\n"
               "        \"sensors\": [\n"
               "            {\n"
               "                \"name\": \"ENGLD\",\n"
               "                \"fname\": \"Load\",\n"
               "                \"unit\": \"%\",\n"
               "                \"show\": 1\n"
               "            },\n"
               "            {\n"
               "                \"name\": \"NOSUCH\",\n"
               "                \"fname\": \"Other\",\n"
               "                \"unit\": \"\",\n"
               "                \"show\": 0\n"
               "            },\n"
               "            {\n"
               "                \"show\": 0,\n"
               "                \"name\": \"ENGRPM\",\n"
               "                \"fname\": \"Rpm\",\n"
               "                \"unit\": \"rpm\"\n"
               "            }\n"
               "        ],\n"
               "        \"sensor_count\": 3\n"
               "    },\n"
               "    \"extra\": [\n"
               "        1,\n"
               "        {\n"
               "            \"k\": null\n"
               "        }\n"
               "    ],\n"
               "    \"empty\": {}\n"
               "}";
        QTest::newRow("non-ASCII escaped, missing show appended, no LIVE_PIDS")
            << "{\"live_page\":{\"sensors\":[{\"name\":\"COLTMP\",\"fname\":\"Température\","
               "\"unit\":\"°C\"}]}}"
            << R"({"ECU_INFO":{}})"
            << "{\n"
               "    \"live_page\": {\n"
               "        \"sensors\": [\n"
               "            {\n"
               "                \"name\": \"COLTMP\",\n"
               "                \"fname\": \"Temp\\u00e9rature\",\n"
               "                \"unit\": \"\\u00b0C\",\n"
               "                \"show\": 0\n"
               "            }\n"
               "        ]\n"
               "    }\n"
               "}";
        QTest::newRow("no live_page: written back unchanged in the 4-space form")
            << R"({"b":1,"a":[]})"
            << R"({"LIVE_PIDS":{"ENGLD":1}})"
            << "{\n    \"b\": 1,\n    \"a\": []\n}";
    }
    void update_show_values_byte_exact() {
        QFETCH(QString, config);
        QFETCH(QString, ecu_info);
        QFETCH(QString, expected);
        const QString cfg = dir->filePath("config.json");
        const QString ecu = dir->filePath("ecu_info.json");
        QVERIFY(write_text(cfg, config.toStdString()));
        QVERIFY(write_text(ecu, ecu_info.toStdString()));
        // Without a third argument the first path is both the input and the output.
        QVERIFY(update_show_values(cfg.toStdString(), ecu.toStdString()));
        QCOMPARE(QString::fromStdString(read_text(cfg)), expected);
        QCOMPARE(log->count("✅ Updated 'show' values saved."), 1);
        // Two files, the two inputs: a temporary file left behind by the write would make it
        // three.
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), 2);

        // With an output path the configuration itself stays as it was.
        QVERIFY(write_text(cfg, config.toStdString()));
        const QString out = dir->filePath("out.json");
        QVERIFY(update_show_values(cfg.toStdString(), ecu.toStdString(), out.toStdString()));
        QCOMPARE(QString::fromStdString(read_text(out)), expected);
        // Compared with the raw input text, so even a mere change of its layout would fail.
        QCOMPARE(QString::fromStdString(read_text(cfg)), config);
    }

    // Each row spoils one of the two inputs and leaves the other good. An empty text means that
    // the file is not created.
    void update_show_values_writes_nothing_on_bad_input_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("ecu_info");
        const QString good_cfg = R"({"live_page":{"sensors":[{"name":"ENGLD","show":0}]}})";
        const QString good_ecu = R"({"LIVE_PIDS":{"ENGLD":1}})";
        QTest::newRow("ecu_info missing") << good_cfg << QString();
        QTest::newRow("ecu_info not JSON") << good_cfg << "{\"LIVE_PIDS\":";
        QTest::newRow("config not JSON") << "{\"live_page\":" << good_ecu;
        QTest::newRow("config missing") << QString() << good_ecu;
        // A value of the wrong type stops the whole update here, whereas update_live_status()
        // takes such a value as 0 and goes on.
        QTest::newRow("availability not a number")
            << good_cfg << R"({"LIVE_PIDS":{"ENGLD":"yes"}})";
    }
    void update_show_values_writes_nothing_on_bad_input() {
        QFETCH(QString, config);
        QFETCH(QString, ecu_info);
        const QString cfg = dir->filePath("config.json");
        const QString ecu = dir->filePath("ecu_info.json");
        QFile::remove(cfg);
        QFile::remove(ecu);
        if (!config.isEmpty()) {
            QVERIFY(write_text(cfg, config.toStdString()));
        }
        if (!ecu_info.isEmpty()) {
            QVERIFY(write_text(ecu, ecu_info.toStdString()));
        }
        QVERIFY(!update_show_values(cfg.toStdString(), ecu.toStdString()));
        // "<missing>" is the text expected from read_text() for an absent file, so this also shows
        // that a missing configuration is not created.
        QCOMPARE(QString::fromStdString(read_text(cfg)),
                 config.isEmpty() ? QString("<missing>") : config);
        QCOMPARE(log->count("Updated 'show' values saved."), 0);
    }
};

STATION_TEST_MAIN(TestSettings)
#include "test_settings.moc"
