#pragma once

// The router: every message from app, after the boot sequence has seen it, comes
// here and goes to the page it belongs to. It keeps the ECU indicator and drops a
// status message identical to the one before. It knows nothing of the boot overlay:
// the boot sequence, which calls it, closes that itself. GUI thread only.

#include <QObject>
#include <functional>
#include <optional>
#include <string>

#include "common/json_text.h"

class QString;
class Ui_Form;

// What the shell calls on the pages, the login gate and the update client. Each
// page installs its entry when it is created; an entry left empty is skipped (the
// navigation still switches to the page).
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

// Indicator: green for 0, red for anything else.
void onNoECU(Ui_Form& ui, int ecu_state);

// Status word of a message: "DATA"."msg" when it is text.
std::optional<std::string> status_word(const ojson& message);

class Shell : public QObject {
    Q_OBJECT
public:
    Shell(Ui_Form& ui, ShellPages& pages);

    void handle_mqtt_data(const ojson& message);

    // The indicator's state: the ECU presence flag `FI`, which the DTC page module owns
    // (0 green, 1 red).
    int indicator_state() const;

private:
    // TYP 1 / CMD 0: the ECU presence flag from "ECU"/"NOECU", then the indicator.
    void on_status(const ojson& message, const std::optional<std::string>& word);

    Ui_Form& ui;
    ShellPages& pages;
    std::optional<ojson> last_noecu_data;
};
