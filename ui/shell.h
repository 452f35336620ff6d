#pragma once

// The shell of the front end: start-up, the boot sequence that follows app's
// status words, the router that hands replies to the pages, sidebar and
// settings-button navigation, the availability refresh, the ECU information
// page and the single-dialog guard. Everything here runs on the GUI thread.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "json_text.h"
#include "loading.h"
#include "mqtt.h"

class QListWidgetItem;
class QMessageBox;
class QWidget;
class Ui_Form;

struct ShellPaths {
    std::string config = "/opt/tevra/configs/config.json";
    std::string ecu_info = "/opt/tevra/configs/ecu_info.json";
    std::string version = "/opt/tevra/configs/version.json";
    std::string credentials = "/opt/tevra/configs/log.json";
};

// What the shell calls on the data pages, the login gate and the update
// client. Each page installs its entry when it is created; an entry left
// empty is skipped (the router still switches to the page).
struct ShellPages {
    std::function<void()> load_sensors;                      // home page rebuild
    std::function<void()> load_live_sensors;                 // live page opened
    std::function<void(int)> load_dtc_info;                  // DTC page opened (0: read only)
    std::function<void(const ojson&)> dtc_response;          // TYP 1 / CMD 1 reply
    std::function<void(const ojson&)> live_response;         // TYP 1 / CMD 2 reply
    std::function<void(const QString&)> dtc_show_loading;    // DTC page overlay
    std::function<void(const std::string&)> validate_login;  // login gate, credentials path
    std::function<void(const ojson&)> on_ota_message;        // update service reply
    std::function<void()> check_for_update;                  // "Check Update"
};

// Sidebar rows and the pages they open.
enum SidebarRow { kRowHome = 0, kRowLive = 1, kRowDtc = 2, kRowInfo = 3 };
inline constexpr int kHomePageIndex = 2;

class Shell : public QObject {
    Q_OBJECT
public:
    Shell(QWidget& window, Ui_Form& ui, MqttPublisher& client, ShellPaths paths = {});
    ~Shell() override;

    // Start-up, in this order (main): window flags and show, sidebar gate
    // closed, boot overlay "Connecting to ECU...." on the connecting page.
    void prepare_window();
    // Bridge handlers; connected before the client thread starts so that no
    // early message is lost.
    void connect_bridge(MQTTBridge& bridge);
    void connect_buttons();
    // Sidebar row 0 current, connecting page current, window shown.
    void show_start_page();
    // Logs the time from start to the first painted window, once.
    void log_first_paint(QElapsedTimer since_start);

    // Boot sequence: every message from app passes here first.
    void on_first_mqtt(const MqttMessage& message);
    // Router (the second stage of every message).
    void handle_mqtt_data(const ojson& message);
    // Indicator: green for 0, red for anything else.
    void onNoECU(int ecu_state);
    void ENSettingFirst();

    void safe_item_click(QListWidgetItem* item);
    void handle_list_item_click(QListWidgetItem* item);
    void safe_setting_click();
    void onbtnclicked();

    void onbootup();
    void onReload();

    void loadinfo();
    void fillinfo(const ojson& info);

    // Runs box modally unless another guarded box is open; returns its result,
    // or nothing when it was skipped (the caller then acts as if declined).
    std::optional<int> _safe_show_dialog(QMessageBox& box);
    bool dialog_active() const { return _dialog_active; }

    ShellPages pages;

    // Read-only views for the pages and the tests.
    LoadingWindow* boot_overlay() const { return loading.data(); }
    int indicator_state() const { return FI; }
    bool settings_first_pending() const { return Oflg == 1; }

private:
    void close_boot_overlay();
    void set_items_enabled(bool enabled);
    void refresh_availability();
    void publish(const ojson& message);

    QWidget& window;
    Ui_Form& ui;
    MqttPublisher& client;
    const ShellPaths paths;
    QPointer<LoadingWindow> loading;  // the boot overlay, reused for every reconnect

    int Oflg = 1;
    int FI = 1;
    std::optional<ojson> last_noecu_data;
    bool loading_closed = false;       // the router's first-message flag
    bool boot_loading_closed = false;  // main's flag: false while the boot overlay is up
    bool _dialog_active = false;
};
