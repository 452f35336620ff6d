/*
 * Turns sidebar and button clicks into page switches, page callbacks and commands to app, and
 * keeps the "show" flags of the config file in step with the ECU information file. Sidebar and
 * settings clicks pass the ui.sidebar_enabled gate first. When the flags change, app has to be
 * told to reload: the Reload button does so at once, while a change found at start only sets
 * reload_pending, and on_app_message sends the command when a fitting status word arrives.
 */
#include "ui/shell/navigation.h"

#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <utility>
#include <vector>

#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/pages/info/ecu_info_page.h"
#include "ui/settings/settings.h"
#include "ui/shell/shell.h"
#include "ui/window/ui_loader_page.h"

Navigation::Navigation(Ui_Form& ui_, ShellPages& pages_, MqttPublisher& client_, EcuInfoPage& info_,
                       StationPaths paths_)
    : ui(ui_), pages(pages_), client(client_), info(info_), paths(std::move(paths_)) {}

void Navigation::connect_buttons() {
    connect(ui.listWidget, &QListWidget::itemClicked, this, &Navigation::safe_item_click);
    connect(ui.btnSetting, &QPushButton::clicked, this, &Navigation::safe_setting_click);
    connect(ui.btnReload, &QPushButton::clicked, this, &Navigation::onReload);
    // The entry is looked up at click time, so the update client may be installed before or after
    // the buttons are connected.
    connect(ui.btnChkupdate, &QPushButton::clicked, this, [this] {
        if (pages.check_for_update) {
            pages.check_for_update();
        }
    });
}

void Navigation::show_start_page() {
    // Setting the row from code does not emit itemClicked, so Home is highlighted without
    // load_sensors running or page_2 being opened.
    ui.listWidget->setCurrentRow(kRowHome);
    ui.stackedWidget->setCurrentWidget(ui.page);
}

void Navigation::safe_item_click(QListWidgetItem* item) {
    if (ui.sidebar_enabled) {
        handle_list_item_click(item);
    } else {
        log_line("⏳ Sidebar disabled — waiting for first MQTT response.");
    }
}

void Navigation::handle_list_item_click(QListWidgetItem* item) {
    switch (ui.listWidget->row(item)) {
        case kRowHome:
            // The callback runs before the switch, so what it changes directly on the page is in
            // place when the page becomes current.
            if (pages.load_sensors) {
                pages.load_sensors();
            }
            ui.stackedWidget->setCurrentWidget(ui.page_2);
            break;
        case kRowLive:
            if (pages.load_live_sensors) {
                pages.load_live_sensors();
            }
            ui.stackedWidget->setCurrentWidget(ui.page_3);
            break;
        case kRowDtc:
            if (pages.load_dtc_info) {
                pages.load_dtc_info(0);
            }
            ui.stackedWidget->setCurrentWidget(ui.page_4);
            break;
        case kRowInfo:
            publish_json(client, kTopicUiToApp, {{"TYP", 1}, {"CMD", 3}});
            publish_json(client, kTopicUiToApp, {{"TYP", 1}, {"CMD", 7}});
            info.loadinfo();
            ui.stackedWidget->setCurrentWidget(ui.page_5);
            break;
        default:
            break;
    }
}

void Navigation::safe_setting_click() {
    if (ui.sidebar_enabled) {
        onbtnclicked();
    } else {
        log_line("⚙️ Settings disabled — waiting for ECU connection.");
    }
}

void Navigation::onbtnclicked() {
    publish_json(client, kTopicUiToApp, {{"TYP", 1}, {"CMD", 3}});
    ui.stackedWidget->setCurrentWidget(ui.page_7);
    if (pages.validate_login) {
        pages.validate_login(paths.credentials);
    }
}

// Failing to read the availability is logged and does not stop the flag rewrite, which reports its
// own result.
bool Navigation::refresh_availability() {
    std::string error;
    if (auto values = read_live_availability(paths.ecu_info, error)) {
        update_live_status(ui, *values);
    } else {
        log_line("[Main] Live availability not refreshed: " + error);
    }
    bool changed = false;
    const bool written = update_show_values(paths.config, paths.ecu_info, std::nullopt, &changed);
    info.loadinfo();
    // False covers both a failed write and a file whose flags already had the right values; in
    // either case the callers have nothing new to announce to app.
    return written && changed;
}

void Navigation::send_reload() {
    publish_json(client, kTopicUiToApp, {{"TYP", 1}, {"CMD", 10}});
    log_line("[Main] Live flags rewritten: app told to reload config.json");
}

void Navigation::on_app_message(const ojson& message) {
    if (!reload_pending) {
        return;
    }
    // Once app has finished its connection sequence (or reports the ECU state while
    // idle) a reload does not cut a scan short.
    const std::optional<std::string> word = status_word(message);
    // A message without a status word compares unequal to all three and leaves the reload pending.
    // With "ECU", for example, the flag is cleared and one command goes out; a second "ECU" then
    // returns at the top.
    if (word == "SAVSUC" || word == "ECU" || word == "NOECU") {
        reload_pending = false;
        send_reload();
    }
}

void Navigation::onbootup() {
    std::string error;
    auto config = read_json_file(paths.config, &error);
    // An unreadable config only costs the settings table; the refresh below still runs.
    if (config) {
        load_live_settings(ui, *config);
    } else {
        log_line("[Main] Live settings table not built: " + error);
    }
    // app may have read the file before this rewrite: it reloads once it answers.
    if (refresh_availability()) {
        reload_pending = true;
    }
}

void Navigation::onReload() {
    S_show_loading(ui.page_6, ui, "Reloading ...", 5000);
    if (refresh_availability()) {
        // This command also covers a reload still pending from start, so clearing the flag keeps
        // app from being told twice. When the refresh changes nothing, the pending one stays and
        // is sent later.
        reload_pending = false;
        send_reload();
    }
}
