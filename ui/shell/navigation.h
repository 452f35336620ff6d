#pragma once

// Sidebar and settings-button navigation, and the live-sensor availability refresh
// (at start and on the settings page's Reload). GUI thread only.

#include <QObject>
#include <string>

#include "common/json_text.h"
#include "ui/base/paths.h"

class EcuInfoPage;
class MqttPublisher;
class QListWidgetItem;
class Ui_Form;
struct ShellPages;

// Sidebar rows and the pages they open.
enum SidebarRow { kRowHome = 0, kRowLive = 1, kRowDtc = 2, kRowInfo = 3 };
inline constexpr int kHomePageIndex = 2;

class Navigation : public QObject {
    Q_OBJECT
public:
    Navigation(Ui_Form& ui, ShellPages& pages, MqttPublisher& client, EcuInfoPage& info,
               StationPaths paths);

    // Sidebar clicks, the settings button, Reload and "Check Update".
    void connect_buttons();
    // Sidebar row 0 current, connecting page current.
    void show_start_page();

    void safe_item_click(QListWidgetItem* item);
    void handle_list_item_click(QListWidgetItem* item);
    void safe_setting_click();
    void onbtnclicked();

    // At start: the live-settings table built from config.json, then the refresh.
    void onbootup();
    // Reload: the settings overlay for 5 s, then the refresh (rows not rebuilt).
    void onReload();

    // Every message from app that reaches the router: sends the reload that a rewrite
    // of the "show" flags at start left pending, once app is past its start-up.
    void on_app_message(const ojson& message);

private:
    // Availability column from "LIVE_PIDS", "show" flags rewritten, page refilled.
    // True when a "show" flag got a new value in the file.
    bool refresh_availability();
    // {"TYP": 1, "CMD": 10}, as the save sends it: app reads config.json again and so
    // asks the ECU for the parameters the live page shows.
    void send_reload();

    Ui_Form& ui;
    ShellPages& pages;
    MqttPublisher& client;
    EcuInfoPage& info;
    const StationPaths paths;
    // The "show" flags were rewritten at start and app has not been told yet.
    bool reload_pending = false;
};
