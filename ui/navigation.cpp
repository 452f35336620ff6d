/*
 * Turns sidebar and button clicks into page changes and refreshes what the pages show about the
 * ECU. A sidebar click passes the enabled check, runs the page's load hook and then switches the
 * stacked widget. The hooks in pages may be empty and are looked up at the click, so they can be
 * installed after the buttons are connected.
 */
#include "navigation.h"

#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <utility>
#include <vector>

#include "ecu_info_page.h"
#include "log.h"
#include "mqtt.h"
#include "settings.h"
#include "shell.h"
#include "ui_loader_page.h"

Navigation::Navigation(Ui_Form& ui_, ShellPages& pages_, MqttPublisher& client_, EcuInfoPage& info_,
                       StationPaths paths_)
    : ui(ui_), pages(pages_), client(client_), info(info_), paths(std::move(paths_)) {}

void Navigation::connect_buttons() {
    connect(ui.listWidget, &QListWidget::itemClicked, this, &Navigation::safe_item_click);
    connect(ui.btnSetting, &QPushButton::clicked, this, &Navigation::safe_setting_click);
    connect(ui.btnReload, &QPushButton::clicked, this, &Navigation::onReload);
    connect(ui.btnChkupdate, &QPushButton::clicked, this, [this] {
        if (pages.check_for_update) {
            pages.check_for_update();
        }
    });
}

// setCurrentRow does not emit itemClicked, so the home row is highlighted without its load
// running, while ui.page is what is shown.
void Navigation::show_start_page() {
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

// A click on the row already selected loads its page again. An item that is not in the list gives
// row -1 and does nothing.
void Navigation::handle_list_item_click(QListWidgetItem* item) {
    switch (ui.listWidget->row(item)) {
        case kRowHome:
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
                // 0 asks for a read; 1 would just show the clearing overlay.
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

// A file that cannot be used is logged and skips update_live_status alone; the configuration
// update and the info page still run.
void Navigation::refresh_availability() {
    std::string error;
    auto ecu_info = read_json_file(paths.ecu_info, &error);
    if (!ecu_info || !ecu_info->is_object()) {
        log_line("[Main] Live availability not refreshed: " +
                 (ecu_info ? paths.ecu_info + " is not a JSON object" : error));
    } else {
        std::vector<ojson> values;
        // Without a LIVE_PIDS object the list stays empty and is still passed on.
        const ojson live_pids = ecu_info->value("LIVE_PIDS", ojson::object());
        if (live_pids.is_object()) {
            for (const auto& [key, value] : live_pids.items()) {
                values.push_back(value);
            }
        }
        update_live_status(ui, values);
    }
    update_show_values(paths.config, paths.ecu_info);
    info.loadinfo();
}

// Loads the settings table before the refresh, which passes the live values to the same ui. An
// unreadable configuration does not stop the refresh.
void Navigation::onbootup() {
    std::string error;
    auto config = read_json_file(paths.config, &error);
    if (config) {
        load_live_settings(ui, *config);
    } else {
        log_line("[Main] Live settings table not built: " + error);
    }
    refresh_availability();
}

// Unlike the sidebar and settings clicks this does not check sidebar_enabled, and unlike onbootup
// it does not load the live settings table again.
void Navigation::onReload() {
    S_show_loading(ui.page_6, ui, "Reloading ...", 5000);
    refresh_availability();
}
