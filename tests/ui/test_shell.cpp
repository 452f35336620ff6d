// The shell driven by app's messages: boot overlay, reconnect overlay, the
// indicator, the router, the sidebar gate, the dialog guard and the ECU
// information page. Screenshots go to <build>/tests/ui/screenshots.
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "ui/pages/dtc/dynamic_DTCpage.h"
#include "ui/settings/settings.h"
#include "ui/shell/station_ui.h"
#include "ui/window/loading.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

namespace {

// The "LIVE_PIDS" flags 1, 0, 1 are the reverse of the "show" flags 0, 1, 0 in kConfig, so the
// start has something to rewrite in config.json. If the two agreed, the tests that count reload
// messages would see none from the start.
const char kEcuInfo[] = R"json({
	"ECU_INFO":	{
		"VID":	"MA1TA2YS3K2A12345",
		"CID":	"CAL-ID-0042",
		"CVN":	"01C1C2C3C4",
		"ECUNM":	"ECM-EngineControl",
		"PROTO":	"ISO15765-4 (11-bit)",
		"BR":	500000
	},
	"LIVE_PIDS":	{"ENGLD": 1, "COLTMP": 0, "ENGRPM": 1}
})json";

// The sensor order is relied on by position: row 0 of tblLive and sensors[0] are ENGLD, row 1 and
// sensors[1] are COLTMP. Reordering the list breaks checks in several tests.
const char kConfig[] = R"({
    "can_port": {"padding": 0, "BR": 500000, "Can_Type": "CAN", "Engine_type": "Mahindra"},
    "live_page": {"sensors": [
        {"name": "ENGLD", "fname": "Engine Load", "unit": "%", "show": 0},
        {"name": "COLTMP", "fname": "Coolant Temperature", "unit": "C", "show": 1},
        {"name": "ENGRPM", "fname": "Engine RPM", "unit": "rpm", "show": 0}
    ], "sensor_count": 3}
})";

// Looks at the flags of the single items, which are separate from listWidget->isEnabled();
// savsuc_closes_settings_overlay() has to check the latter on its own. An empty list passes.
bool items_enabled(const Ui_Form& ui) {
    for (int i = 0; i < ui.listWidget->count(); ++i) {
        if (!(ui.listWidget->item(i)->flags() & Qt::ItemIsEnabled)) {
            return false;
        }
    }
    return true;
}

// Not the negation of items_enabled(): a list with some rows on and some off fails both, so a
// half-applied lock is caught whichever helper a test uses.
bool items_disabled(const Ui_Form& ui) {
    for (int i = 0; i < ui.listWidget->count(); ++i) {
        if (ui.listWidget->item(i)->flags() & Qt::ItemIsEnabled) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Drives a complete StationUi over a real window, with files in a temporary directory, a publisher
// that records what is sent and page hooks replaced by counters. Qt Test calls init() before and
// cleanup() after each test function and each data row, so every case starts with a shell that has
// finished its start but has seen no message. Tests then push messages in through send() and read
// the result from widgets, counters, the log and the recorded payloads.
class TestShell : public QObject, public WindowFixture<> {
    Q_OBJECT

private:
    // Built from the fixture's window, ui and client, so cleanup() destroys it before it drops the
    // window.
    std::unique_ptr<StationUi> shell;
    // Calls of pages.load_sensors. Tests compare against a remembered value, because booting to
    // the home page already adds 2.
    int home_builds = 0;
    int dtc_replies = 0;
    int live_replies = 0;
    std::vector<std::string> logins;
    // Kept after init() so that a test can start a second shell on the same files.
    StationPaths paths;

    // Compares the whole payload text, spaces included: {"TYP":1,"CMD":10} without the spaces
    // would not be counted.
    static int reloads(const CapturePublisher& p) {
        const auto sent = p.payloads();
        return static_cast<int>(std::count(sent.begin(), sent.end(), R"({"TYP": 1, "CMD": 10})"));
    }

    QString path(const char* name) const { return dir->filePath(name); }

    // Despite its name, on_first_mqtt() takes each message, not just the first. Events are
    // processed afterwards so that queued work is done before the caller checks anything.
    void send(const MqttMessage& m) {
        shell->boot.on_first_mqtt(m);
        QCoreApplication::processEvents();
    }
    QString overlay_text() const { return shell->boot.boot_overlay()->message(); }
    // Both halves are needed for a true result. A child widget counts as visible only while its
    // ancestors are shown, which is one reason init() waits for the window to be exposed.
    bool overlay_up() const {
        return shell->boot.boot_overlay()->isVisible() &&
               shell->boot.boot_overlay()->attached_widget() != nullptr;
    }
    // Boot finished on the home page by a first "NOECU".
    void boot_to_home() {
        // Leaves FI at 1, the indicator red and "NOECU" as the last routed status. A failed check
        // in this helper returns from the helper only; the calling test is marked as failed but
        // runs on.
        send(status("NOECU", 1));
        QVERIFY(!overlay_up());
        QCOMPARE(ui->stackedWidget->currentIndex(), kHomePageIndex);
    }

private slots:
    // The order matters: the files must exist before the start reads them, the hooks must be in
    // place before prepare_window(), and the temporaries must be there before finish_start() for
    // the clean-up to be observed.
    void init() {
        QVERIFY(make_dir());
        QVERIFY(write_text(path("ecu_info.json"), kEcuInfo));
        QVERIFY(write_text(path("config.json"), kConfig));
        QVERIFY(write_text(path("version.json"), "{\n    \"SVER\": \"1.0.0\"\n}"));
        // A test that ended on a green indicator leaves this flag at 0, so it is set again for
        // each case before the shell is built.
        set_fi(1);  // as the process starts: no ECU known
        capture_log();
        make_window();
        paths = station_files_in(*dir);
        shell = std::make_unique<StationUi>(*window, *ui, *client, paths);
        // Zeroed before the start steps run, so a home build during the start would show up; the
        // boot test expects 0 until the overlay closes.
        home_builds = dtc_replies = live_replies = 0;
        logins.clear();
        shell->pages.load_sensors = [this] { ++home_builds; };
        shell->pages.dtc_response = [this](const ojson&) { ++dtc_replies; };
        shell->pages.live_response = [this](const ojson&) { ++live_replies; };
        shell->pages.validate_login = [this](const std::string& p) { logins.push_back(p); };
        // What an interrupted save left a while ago, and a write in progress now.
        QVERIFY(write_text(path("config.json.tmp-0ld123"), "{\"half"));
        QFile stale(path("config.json.tmp-0ld123"));
        QVERIFY(stale.open(QIODevice::ReadWrite));
        // Dates the file back by 120 seconds so that it counts as stale. QFile::setFileTime()
        // needs an open file, and ReadWrite opens it without cutting its content.
        QVERIFY(stale.setFileTime(QDateTime::currentDateTime().addSecs(-120),
                                  QFileDevice::FileModificationTime));
        stale.close();
        // Same kind of name and content as the stale file, but with the present time, so age is
        // the only thing that tells the two apart.
        QVERIFY(write_text(path("config.json.tmp-n0w123"), "{\"half"));
        shell->boot.prepare_window();
        shell->finish_start();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanup() {
        // The settings overlay is reached through free functions and not through the shell, so one
        // left open by a test has to be ended here while ui still exists.
        // reload_refreshes_availability() finishes without closing its own.
        S_hide_loading(nullptr, *ui);
        shell.reset();
        drop_window();
    }

    // Checks what init() alone produced; no message has been sent yet.
    void start_up_state() {
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page);
        QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(overlay_up());
        QCOMPARE(shell->boot.boot_overlay()->attached_widget(), ui->page);
        QCOMPARE(overlay_text(), QString("Connecting to ECU...."));
        QCOMPARE(shell->boot.boot_overlay()->size(), QSize(881, 600));
        QVERIFY(shell->boot.boot_overlay()->spinner->is_running());
        QVERIFY(!ui->sidebar_enabled);
        QVERIFY(!ui->btnSetting->isEnabled());
        QVERIFY(items_disabled(*ui));
        QCOMPARE(ui->listWidget->currentRow(), 0);
        // The stale temporary of config.json went before the first rewrite; the fresh one
        // may be the daemon's write and stays.
        QVERIFY(!QFileInfo::exists(path("config.json.tmp-0ld123")));
        QVERIFY(QFileInfo::exists(path("config.json.tmp-n0w123")));
        // Reads log lines written during init(), so the log must not be cleared before this check.
        // The count of 1 also shows that the fresh file was not removed.
        QCOMPARE(log->count("[Main] Removed 1 leftover temporary file(s) of " +
                            path("config.json").toStdString()),
                 1);
        // onbootup filled the information page and the live table.
        QCOMPARE(ui->label_2->text(), QString("MA1TA2YS3K2A12345"));
        QCOMPARE(ui->tblLive->rowCount(), 3);
        // Column 2 follows "LIVE_PIDS" and not the "show" flags first written to config.json:
        // ENGLD has 1 there and 0 in kConfig, and the table says "Available".
        QCOMPARE(ui->tblLive->item(0, 2)->text(), QString("Available"));
        QCOMPARE(ui->tblLive->item(1, 2)->text(), QString("NA"));
        QVERIFY(save_screenshot(window.get(), "boot_overlay.png"));
    }

    // Only "NOECU" carries ERROR 1. Each word is a row of its own because the boot overlay closes
    // once per shell, and a new row gets a new shell.
    void boot_overlay_closes_on_first_other_word_data() {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("error");
        for (const char* w : {"NOECU", "ECU", "GOTPID", "SAVSUC", "WRNGCFG", "CANERR"}) {
            QTest::newRow(w) << QString(w) << (QString(w) == "NOECU" ? 1 : 0);
        }
    }
    // The three progress words go first, so the closing word is tested on a shell that has already
    // seen messages and not on an untouched one.
    void boot_overlay_closes_on_first_other_word() {
        QFETCH(QString, word);
        QFETCH(int, error);
        // Progress words keep the connecting page and its text.
        for (const char* w : {"GOTECU", "MODEDETECTED", "GOTINFO"}) {
            send(status(w));
            QVERIFY2(overlay_up(), w);
            QCOMPARE(overlay_text(), QString("Connecting to ECU...."));
            QCOMPARE(ui->stackedWidget->currentWidget(), ui->page);
            QVERIFY(!ui->sidebar_enabled);
        }
        // The very first message enabled the settings button, still gated.
        QVERIFY(ui->btnSetting->isEnabled());
        QCOMPARE(home_builds, 0);

        send(status(word.toStdString(), error));
        QVERIFY(!overlay_up());
        QCOMPARE(shell->boot.boot_overlay()->attached_widget(), nullptr);
        QVERIFY(!shell->boot.boot_overlay()->spinner->is_running());
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_2);
        QVERIFY(ui->sidebar_enabled);
        QVERIFY(items_enabled(*ui));
        QVERIFY(ui->btnSetting->isEnabled());
        QCOMPARE(home_builds, 2);  // closing step and the router's first message
    }

    // An enabled button is not an open gate: the click gets through to the handler, which refuses
    // it because sidebar_enabled is still false. It logs one line, sends nothing and stays on the
    // page.
    void gotecu_first_changes_only_the_settings_button() {
        QVERIFY(!ui->btnSetting->isEnabled());
        send(status("GOTECU"));
        QVERIFY(ui->btnSetting->isEnabled());
        QVERIFY(overlay_up());
        QVERIFY(!ui->sidebar_enabled);
        log->clear();
        ui->btnSetting->click();
        QCOMPARE(log->count("⚙️ Settings disabled — waiting for ECU connection."), 1);
        QVERIFY(client->sent.empty());
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page);
    }

    void noecu_first() {
        send(status("NOECU", 1));
        // The same two builds as after the progress words, so "NOECU" as the very first message
        // does not skip or add one.
        QCOMPARE(home_builds, 2);
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(NoECU));
        QCOMPARE(shell->router.indicator_state(), 1);
        QCOMPARE(get_fi(), 1);
        QVERIFY(!overlay_up());
        // Information page refilled when the overlay closed.
        QCOMPARE(ui->label_6->text(), QString("500000"));
    }

    // The reconnect case uses the same overlay object as the boot, now attached to page_2. Its
    // text ends in three dots, the boot text in four, so the comparison tells the two apart.
    void gotecu_on_home_locks_and_follows_progress() {
        boot_to_home();
        send(status("ECU"));
        // Sets FI to 0, which the "GOTPID" at the end of this test needs to paint the indicator
        // green.
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(onECU));
        const int builds = home_builds;

        send(status("GOTECU"));
        QVERIFY(overlay_up());
        QCOMPARE(shell->boot.boot_overlay()->attached_widget(), ui->page_2);
        QCOMPARE(overlay_text(), QString("Connecting to ECU..."));
        QVERIFY(!ui->sidebar_enabled);
        QVERIFY(items_disabled(*ui));
        QVERIFY(!ui->btnSetting->isEnabled());
        log->clear();
        // Calling the signal emits it directly. A mouse click on a disabled item would not get
        // this far, so this is what exercises the gate behind the list.
        ui->listWidget->itemClicked(ui->listWidget->item(kRowInfo));
        QCOMPARE(log->count("⏳ Sidebar disabled — waiting for first MQTT response."), 1);
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_2);

        // Painted red by hand, so that the green after "MODEDETECTED" must come from that message
        // and not from the earlier "ECU".
        ui->btnIndicater->setStyleSheet(NoECU);
        send(status("MODEDETECTED"));
        QCOMPARE(overlay_text(), QString("Getting ECU Information..."));
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(onECU));
        send(status("GOTINFO"));
        QCOMPARE(overlay_text(), QString("Getting PID..."));
        QVERIFY(overlay_up());
        QVERIFY(save_screenshot(window.get(), "home_reconnect_overlay.png"));
        // Progress words change the overlay text only; the home page is not rebuilt under it.
        QCOMPARE(home_builds, builds);

        // The next other word closes it and shows the home page afresh.
        QVERIFY(write_text(path("ecu_info.json"),
                           R"({"ECU_INFO": {"VID": "NEWVIN"}, "LIVE_PIDS": {}})"));
        // One build here against two at boot, since the router's first message is long past. The
        // file was changed just before, so "NEWVIN" shows that the information labels are read
        // again on closing.
        send(status("GOTPID"));
        QVERIFY(!overlay_up());
        QVERIFY(ui->sidebar_enabled);
        QVERIFY(items_enabled(*ui));
        QVERIFY(ui->btnSetting->isEnabled());
        QCOMPARE(home_builds, builds + 1);
        QCOMPARE(ui->label_2->text(), QString("NEWVIN"));
        // GOTPID repaints the indicator from FI, which the last "ECU" set to 0.
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(onECU));
        QVERIFY(save_screenshot(window.get(), "home_indicator_green.png"));
    }

    // The reconnect overlay belongs to the home page. With page_3 in front, "GOTECU" neither locks
    // the sidebar nor changes the page, while the indicator still follows "MODEDETECTED".
    void gotecu_on_other_page_is_ignored() {
        boot_to_home();
        ui->stackedWidget->setCurrentWidget(ui->page_3);
        send(status("GOTECU"));
        QVERIFY(!overlay_up());
        QVERIFY(ui->sidebar_enabled);
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_3);
        send(status("MODEDETECTED"));
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(onECU));
    }

    void identical_status_is_dropped() {
        boot_to_home();
        send(status("ECU"));
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(onECU));
        // The marker detects repaints: any write to the indicator replaces it, even one that would
        // set the same colour again.
        ui->btnIndicater->setStyleSheet("/* marker */");
        send(status("ECU"));  // same keys and values: nothing repainted
        QCOMPARE(ui->btnIndicater->styleSheet(), QString("/* marker */"));
        // Same content in another member order is the same message.
        send(json_message(R"({"DATA":{"msg":"ECU"},"ERROR":0,"CMD":0,"TYP":1})"));
        QCOMPARE(ui->btnIndicater->styleSheet(), QString("/* marker */"));
        // A different status is routed and repaints from FI, still 0 after "ECU". It also becomes
        // the remembered message, which is why the next "ECU" is accepted.
        send(status("SAVSUC"));
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(onECU));
        ui->btnIndicater->setStyleSheet("/* marker */");
        send(status("ECU"));  // differs from the remembered SAVSUC: accepted
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(onECU));
        send(status("NOECU", 1));
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(NoECU));
        QCOMPARE(get_fi(), 1);
        // "ECU" with ERROR 1 changes no flag: FI stays 1 (red).
        send(status("ECU", 1));
        QCOMPARE(get_fi(), 1);
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(NoECU));
    }

    // Two locks are involved: the sidebar_enabled gate, which an ordinary status opens, and the
    // disabled list widget, which the settings overlay holds until "SAVSUC" ends it.
    void savsuc_closes_settings_overlay() {
        boot_to_home();
        ui->stackedWidget->setCurrentWidget(ui->page_6);
        S_show_loading(ui->page_6, *ui, "Saving Settings…", 90000);
        QVERIFY(settings_overlay_active());
        QVERIFY(!ui->page_6->isEnabled());
        QVERIFY(!ui->sidebar_enabled);
        send(status("ECU"));
        // The gate opens, but the list stays disabled until the overlay ends.
        QVERIFY(ui->sidebar_enabled);
        QVERIFY(!ui->listWidget->isEnabled());
        send(status("SAVSUC"));
        QVERIFY(!settings_overlay_active());
        QCOMPARE(settings_overlay(), nullptr);
        QVERIFY(ui->page_6->isEnabled());
        QVERIFY(ui->listWidget->isEnabled());
        QVERIFY(ui->sidebar_enabled);
        QVERIFY(ui->btnSetting->isEnabled());
        // A button with blocked signals looks enabled but its clicks do nothing, so isEnabled()
        // alone would not prove that it works again.
        QVERIFY(!ui->btnSetting->signalsBlocked());
        QCOMPARE(log->count("[SettingsPage] ✅ Loading animation stopped manually."), 1);
    }

    void router_hands_replies_to_pages() {
        boot_to_home();
        // CMD 1 goes to the DTC hook and CMD 2 to the live hook. The third message has CMD 1 too
        // but TYP 2, and must reach neither, so both counters stop at 1.
        send(json_message(R"({"TYP": 1, "CMD": 1, "DATA": {"STRDTC": ["P0301"]}})"));
        send(json_message(R"({"TYP": 1, "CMD": 2, "DATA": {"ENGRPM": 800}})"));
        send(json_message(R"({"TYP": 2, "CMD": 1})"));
        QCOMPARE(dtc_replies, 1);
        QCOMPARE(live_replies, 1);
        QStringList dtc_overlay;
        // The hook refers to a local list and stays in the shell until cleanup(), so no message
        // that calls it may arrive after this function returns.
        shell->pages.dtc_show_loading = [&](const QString& t) { dtc_overlay << t; };
        // "DTC_CLEARED" opens the page's overlay and is not passed on as a reply. "NORES" does the
        // reverse: it is handed to dtc_response and opens no second overlay.
        send(status("DTC_CLEARED", 0, 4));
        QCOMPARE(dtc_overlay, QStringList{"clearing dtc codes.."});
        QCOMPARE(dtc_replies, 1);
        // A clear that app could not do ends the DTC page's wait.
        send(status("NORES", 1, 4));
        QCOMPARE(dtc_replies, 2);
        QCOMPARE(dtc_overlay, QStringList{"clearing dtc codes.."});
    }

    // The indicator after each status word of a start without an ECU, the detection, an
    // ECU loss and its return: red until the first detection, green from "MODEDETECTED"
    // until "NOECU", whatever status words come in between. The DTC page's flag agrees.
    void indicator_follows_detection_and_loss() {
        // green stands for two checks at once: the green style sheet with FI at 0, or the red one
        // with FI at 1.
        struct Step {
            const char* word;
            int error;
            bool green;
        };
        // All steps run on one shell, so each result depends on those before it. Repeated words
        // show that a dropped duplicate leaves the colour alone.
        const Step steps[] = {
            {"NOECU", 1, false},
            {"NOECU", 1, false},
            {"WRNGCFG", 1, false},
            {"CANERR", 1, false},
            {"MODEDETECTED", 0, true},
            {"GOTINFO", 0, true},
            {"GOTPID", 0, true},
            {"SAVSUC", 0, true},
            {"ECU", 0, true},
            {"ECU", 0, true},
            {"NOECU", 1, false},
            {"NOECU", 1, false},
            {"ECU", 0, true},
            {"GOTECU", 0, true},
            {"MODEDETECTED", 0, true},
            {"GOTINFO", 0, true},
            {"GOTPID", 0, true},
            {"SAVSUC", 0, true},
            {"NOECU", 1, false},
            // Detected again, then lost before any other status: the "NOECU" repeats the
            // last routed message, and still turns the indicator red.
            {"MODEDETECTED", 0, true},
            {"NOECU", 1, false},
        };
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(NoECU));
        int index = 0;
        for (const Step& s : steps) {
            send(status(s.word, s.error));
            // index is raised here, so below this line it is one more than the step named in the
            // text.
            const QString where = QStringLiteral("step %1 (%2)").arg(index++).arg(s.word);
            QVERIFY2(ui->btnIndicater->styleSheet() == QString(s.green ? onECU : NoECU),
                     qPrintable(where));
            QVERIFY2(get_fi() == (s.green ? 0 : 1), qPrintable(where));
            QVERIFY2(shell->router.indicator_state() == get_fi(), qPrintable(where));
            // The first "GOTPID" is step 6, so index is 7 by now; the later one, at step 16, has
            // 17 and takes no screenshot. Inserting a step before it means changing the 7.
            if (std::string(s.word) == "GOTPID" && index == 7) {
                QVERIFY(save_screenshot(window.get(), "indicator_green_before_first_ecu.png"));
            }
        }
        QVERIFY(save_screenshot(window.get(), "indicator_red_after_loss.png"));
    }

    // Covers plain text, bytes that are not valid UTF-8, a JSON array, an object whose "DATA" is
    // an array, and a bare number. None of them may close the boot overlay, although any status
    // other than a progress word would.
    void non_objects_stop_after_the_first_step() {
        MqttMessage text;
        text.kind = MqttMessage::Kind::Text;
        text.data = "hello";
        MqttMessage bytes;
        bytes.kind = MqttMessage::Kind::Bytes;
        bytes.data = "\xFF\xFE";
        for (const MqttMessage& m : {text, bytes, json_message("[1, 2]"),
                                     json_message(R"({"TYP":1,"DATA":[1]})"), json_message("42")}) {
            send(m);
        }
        QVERIFY(ui->btnSetting->isEnabled());  // the first step still ran
        QVERIFY(overlay_up());
        QCOMPARE(home_builds, 0);
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page);
        // The router itself reports a "DATA" that is not an object and carries on.
        log->clear();
        // Goes straight to the router, because the messages above were stopped before they could
        // reach it.
        shell->router.handle_mqtt_data(ojson::parse(R"({"TYP":1,"CMD":0,"DATA":"x"})"));
        QCOMPARE(log->count("[Main] Error in handle_mqtt_data: "), 1);
        send(status("NOECU", 1));
        QCOMPARE(ui->btnIndicater->styleSheet(), QString(NoECU));
    }

    void sidebar_navigation_and_settings_button() {
        log->clear();
        // The handlers are called directly: the settings button is still disabled here, and
        // click() on a disabled button does nothing.
        shell->nav.safe_item_click(ui->listWidget->item(kRowInfo));
        shell->nav.safe_setting_click();
        QCOMPARE(log->count("⏳ Sidebar disabled — waiting for first MQTT response."), 1);
        QCOMPARE(log->count("⚙️ Settings disabled — waiting for ECU connection."), 1);
        QVERIFY(client->sent.empty());

        boot_to_home();
        int loads = 0;
        // Replaced after the boot, so that only the clicks below are counted.
        shell->pages.load_live_sensors = [&] { ++loads; };
        std::vector<int> dtc_reads;
        shell->pages.load_dtc_info = [&](int clear) { dtc_reads.push_back(clear); };

        ui->listWidget->itemClicked(ui->listWidget->item(kRowLive));
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_3);
        QCOMPARE(loads, 1);
        ui->listWidget->itemClicked(ui->listWidget->item(kRowDtc));
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_4);
        // Opening the page calls the hook once, with 0 as its argument.
        QCOMPARE(dtc_reads, std::vector<int>{0});
        const int builds = home_builds;
        ui->listWidget->itemClicked(ui->listWidget->item(kRowHome));
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_2);
        QCOMPARE(home_builds, builds + 1);

        // Row 3: CMD 3 then CMD 7, and the labels refilled from the file each time.
        client->sent.clear();
        ui->listWidget->itemClicked(ui->listWidget->item(kRowInfo));
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_5);
        // Compares text and order, so swapping the two requests or changing their spacing fails.
        // The list is cleared first to leave out what the boot sent.
        QCOMPARE(client->payloads(),
                 (std::vector<std::string>{R"({"TYP": 1, "CMD": 3})", R"({"TYP": 1, "CMD": 7})"}));
        QCOMPARE(client->sent[0].topic, std::string(kTopicUiToApp));
        QCOMPARE(client->sent[0].qos, 0);
        QVERIFY(!client->sent[0].retain);
        QCOMPARE(ui->label_5->text(), QString("ECM-EngineControl"));
        // Changing the file between two clicks on the same row shows that the labels come from
        // disk each time and not from a copy kept since the start.
        QVERIFY(write_text(path("ecu_info.json"), R"({"ECU_INFO": {"ECUNM": "Second scan"}})"));
        ui->listWidget->itemClicked(ui->listWidget->item(kRowInfo));
        QCOMPARE(ui->label_5->text(), QString("Second scan"));

        client->sent.clear();
        ui->btnSetting->click();
        // Unlike the information row, this sends CMD 3 alone. The login hook then gets the path of
        // log.json as its argument.
        QCOMPARE(client->payloads(), std::vector<std::string>{R"({"TYP": 1, "CMD": 3})"});
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_7);
        QCOMPARE(logins, std::vector<std::string>{path("log.json").toStdString()});
    }

    void safe_show_dialog_refuses_a_second_box() {
        QMessageBox first(QMessageBox::Information, "Update", "First", QMessageBox::Ok,
                          window.get());
        QMessageBox second(QMessageBox::Information, "Update", "Second", QMessageBox::Ok,
                           window.get());
        // Starts at 7 so that the empty result checked later proves the nested call ran and was
        // refused; an empty start value would look the same if it had not run.
        std::optional<int> second_result = 7;
        bool second_shown = false;
        // _safe_show_dialog(first) blocks in its own event loop, and the timer fires inside that
        // loop while the first box is open. done() has to be reached, since it is what lets the
        // blocked call return.
        QTimer::singleShot(50, this, [&] {
            QVERIFY(shell->dialogs.dialog_active());
            second_result = shell->dialogs._safe_show_dialog(second);
            second_shown = second.isVisible();
            first.done(QMessageBox::Ok);
        });
        const std::optional<int> result = shell->dialogs._safe_show_dialog(first);
        QCOMPARE(result, std::optional<int>(QMessageBox::Ok));
        QCOMPARE(second_result, std::nullopt);
        QVERIFY(!second_shown);
        QCOMPARE(log->count("[Dialog] Another dialog is already active — skipping."), 1);
        QVERIFY(!shell->dialogs.dialog_active());
        // Free again: the next box runs.
        QTimer::singleShot(20, this, [&] { second.done(QMessageBox::Ok); });
        // The timer that closes the box is set before this call, because nothing after it runs
        // until the box is done.
        QCOMPARE(shell->dialogs._safe_show_dialog(second), std::optional<int>(QMessageBox::Ok));
    }

    void fillinfo_cases_data() {
        QTest::addColumn<QString>("ecu_info");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("labels");  // CVN VID CID ECUNM PROTO BR SVER
        QTest::newRow("full") << QString(kEcuInfo) << "{\"SVER\": \"2.3.1\"}"
                              << QStringList{"01C1C2C3C4",
                                             "MA1TA2YS3K2A12345",
                                             "CAL-ID-0042",
                                             "ECM-EngineControl",
                                             "ISO15765-4 (11-bit)",
                                             "500000",
                                             "2.3.1"};
        // init() has already filled the labels from kEcuInfo, so the empty strings show that a
        // missing key clears its label and does not keep the old text.
        QTest::newRow("no ECU_INFO")
            << "{\"LIVE_PIDS\": {}}"
            << "{\"SVER\": \"1.0.0\"}" << QStringList{"", "", "", "", "", "", "1.0.0"};
        // A bit rate of 0 is a value like any other: it is shown as "0", neither blank nor "N/A".
        QTest::newRow("N/A and bit rate 0")
            << R"({"ECU_INFO": {"VID": "N/A", "CID": "N/A", "CVN": "N/A", "ECUNM": "N/A",
                   "PROTO": "N/A", "BR": 0}})"
            << "{\"SVER\": \"1.0.0\"}"
            << QStringList{"N/A", "N/A", "N/A", "N/A", "N/A", "0", "1.0.0"};
        // Only a string is accepted as version: the number 2 gives "N/A" and not "2". The two rows
        // after this expect the same for a missing key and for a file that is not JSON, where the
        // bare 1.0.0 is not shown either.
        QTest::newRow("SVER a number")
            << R"({"ECU_INFO": {"VID": "V"}})"
            << "{\"SVER\": 2}" << QStringList{"", "V", "", "", "", "", "N/A"};
        QTest::newRow("SVER absent") << R"({"ECU_INFO": {"VID": "V"}})"
                                     << "{}" << QStringList{"", "V", "", "", "", "", "N/A"};
        QTest::newRow("version not JSON") << R"({"ECU_INFO": {"VID": "V"}})"
                                          << "1.0.0" << QStringList{"", "V", "", "", "", "", "N/A"};
    }
    void fillinfo_cases() {
        QFETCH(QString, ecu_info);
        QFETCH(QString, version);
        QFETCH(QStringList, labels);
        QVERIFY(write_text(path("ecu_info.json"), ecu_info.toStdString()));
        QVERIFY(write_text(path("version.json"), version.toStdString()));
        shell->info.loadinfo();
        // Collected in the order of the "labels" column, which is not the numeric order: PROTO is
        // in label_7 and BR in label_6.
        const QStringList shown{ui->label->text(),   ui->label_2->text(), ui->label_3->text(),
                                ui->label_5->text(), ui->label_7->text(), ui->label_6->text(),
                                ui->label_8->text()};
        QCOMPARE(shown, labels);
        QCOMPARE(ui->label_4->styleSheet(), QString("color: blue;"));
        QCOMPARE(ui->btnChkupdate->styleSheet(), QString(btnstyle));
    }

    void fillinfo_logs_and_failures() {
        // The start already logged these lines once; without clearing, the counts would not be 1.
        log->clear();
        shell->info.loadinfo();
        QCOMPARE(log->count("Setting BR to '500000'"), 1);
        QCOMPARE(log->count("Setting VID to 'MA1TA2YS3K2A12345'"), 1);
        // A broken ecu_info.json leaves every label, the button and the title as they are.
        ui->label_2->setText("kept");
        // Both styles are emptied so that a restyle would be visible. The cut-off JSON must stop
        // loadinfo() before it touches any widget.
        ui->btnChkupdate->setStyleSheet("");
        ui->label_4->setStyleSheet("");
        QVERIFY(write_text(path("ecu_info.json"), "{\"ECU_INFO\": "));
        log->clear();
        shell->info.loadinfo();
        QCOMPARE(ui->label_2->text(), QString("kept"));
        QCOMPARE(ui->btnChkupdate->styleSheet(), QString());
        QCOMPARE(ui->label_4->styleSheet(), QString());
        QCOMPARE(log->count("[loadinfo] Error: "), 1);
        // "ECU_INFO" not an object: step 2 stops, the version is still read.
        QVERIFY(write_text(path("ecu_info.json"), "{\"ECU_INFO\": [1]}"));
        shell->info.loadinfo();
        QCOMPARE(ui->label_2->text(), QString("kept"));
        QCOMPARE(ui->label_8->text(), QString("1.0.0"));
        // The log still holds the error from the broken file. The different prefix shows that this
        // failure came from the later step, after the file had parsed.
        QCOMPARE(log->count("[fillinfo] Error: "), 1);
    }

    void information_page_screenshot() {
        boot_to_home();
        send(status("ECU"));
        // Emitting itemClicked does not move the selection, so the row is set by hand for the
        // picture to show it highlighted.
        ui->listWidget->setCurrentRow(kRowInfo);
        ui->listWidget->itemClicked(ui->listWidget->item(kRowInfo));
        QCOMPARE(ui->stackedWidget->currentWidget(), ui->page_5);
        QCoreApplication::processEvents();
        QVERIFY(save_screenshot(window.get(), "ecu_information_page.png"));
    }

    // The new flags 0, 1, 0 reverse the 1, 0, 1 left by the start, so each row of the table and
    // each "show" value has to change.
    void reload_refreshes_availability() {
        boot_to_home();
        QVERIFY(write_text(
            path("ecu_info.json"),
            R"({"ECU_INFO": {"VID": "R"}, "LIVE_PIDS": {"ENGLD": 0, "COLTMP": 1, "ENGRPM": 0}})"));
        // The count must be the same after the click: the table is refilled, not appended to.
        const int rows = ui->tblLive->rowCount();
        ui->btnReload->click();
        QVERIFY(settings_overlay_active());
        QCOMPARE(settings_overlay()->message(), QString("Reloading ... (s)"));
        QCOMPARE(ui->tblLive->rowCount(), rows);
        QCOMPARE(ui->tblLive->item(0, 2)->text(), QString("NA"));
        QCOMPARE(ui->tblLive->item(1, 2)->text(), QString("Available"));
        QCOMPARE(ui->label_2->text(), QString("R"));
        const ojson config = *read_json_file(path("config.json").toStdString());
        QCOMPARE(config["live_page"]["sensors"][1]["show"].get<int>(), 1);
        QCOMPARE(config["live_page"]["sensors"][0]["show"].get<int>(), 0);
        // The flags changed: app is told to read them, once; a Reload that changes
        // nothing sends nothing.
        QCOMPARE(reloads(*client), 2);  // the first one after the start's rewrite
        ui->btnReload->click();
        QCOMPARE(reloads(*client), 2);
    }

    // The start rewrote the flags (config {0, 1, 0}, availability {1, 0, 1}): app is told
    // to reload once it is past its connection sequence, not in the middle of a scan.
    void start_rewrite_reloads_app_after_its_sequence() {
        const ojson config = *read_json_file(path("config.json").toStdString());
        for (std::size_t i = 0; i < 3; ++i) {
            // Expects 1, 0, 1, the "LIVE_PIDS" values, in place of the 0, 1, 0 that init() wrote.
            QCOMPARE(config["live_page"]["sensors"][i]["show"].get<int>(), i == 1 ? 0 : 1);
        }
        QCOMPARE(reloads(*client), 0);
        // "GOTPID" already closes the boot overlay, yet no reload goes out with it. Closing the
        // overlay and telling app are separate conditions, and only the "SAVSUC" below meets the
        // second.
        for (const char* word : {"MODEDETECTED", "GOTINFO", "GOTPID"}) {
            send(status(word));
            QVERIFY2(reloads(*client) == 0, word);
        }
        send(status("SAVSUC"));
        QCOMPARE(reloads(*client), 1);
        send(status("ECU"));
        send(status("NOECU", 1));
        QCOMPARE(reloads(*client), 1);
        QCOMPARE(log->count("[Main] Live flags rewritten: app told to reload config.json"), 1);

        // The next start finds the flags as the last scan left them: nothing to tell app.
        QWidget window2;
        // Declared before the second shell so that it is destroyed after it; the same holds for
        // the window and the publisher. The separate publisher keeps this count apart from the
        // first shell's message.
        Ui_Form ui2;
        ui2.setupUi(&window2);
        CapturePublisher pub2;
        StationUi second(window2, ui2, pub2, paths);
        second.pages.load_sensors = [] {};
        second.boot.prepare_window();
        second.finish_start();
        // The same word made the first shell send its reload, so a count of 0 here comes from the
        // unchanged flags and not from waiting.
        second.boot.on_first_mqtt(status("SAVSUC"));
        QCOMPARE(reloads(pub2), 0);
        // cleanup() passes only the fixture's ui, so anything tied to ui2 is ended while ui2 still
        // exists.
        S_hide_loading(nullptr, ui2);
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after the class
// for the test to link.
STATION_TEST_MAIN(TestShell)
#include "test_shell.moc"
