#pragma once

// Settings page: its four tables (live parameters, CAN port, DTC kinds, home
// sensors), the save of all four into config.json, the settings overlay (one
// busy screen with a seconds countdown for the whole program), and the
// availability refresh of config.json that the shell runs at boot and on Reload.

#include <QString>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "ui/base/paths.h"
#include "ui/window/styles.h"

class LoadingWindow;
class MqttPublisher;
class QWidget;
class Ui_Form;

// Choices of the CAN table, in the order shown; the first one is selected for a
// stored value that is not listed.
inline constexpr std::array<std::string_view, 4> PADDING_OPTIONS{"0x00", "0xAA", "0x55", "0xFF"};
inline constexpr std::array<std::string_view, 4> BAUDRATE_OPTIONS{"125000", "250000", "500000",
                                                                  "1000000"};
inline constexpr std::array<std::string_view, 2> CAN_TYPE{"CAN", "CANFD"};
inline constexpr std::array<std::string_view, 3> ENGINE_TYPE{"Mahindra", "Maruti", "Jeep"};

// DTC kinds: key in "show_dtc" and the name the DTC table shows, in row order.
struct DtcKind {
    std::string_view key;
    std::string_view name;
};
inline constexpr std::array<DtcKind, 3> DTC_MAPPING{{
    {"STRDTC", "Stored DTC"},
    {"PNDDTC", "Pending DTC"},
    {"PRMDTC", "Permanent DTC"},
}};

// The sidebar's own style, re-applied when the page opens.
inline constexpr auto& DEFAULT_SIDEBAR_QSS = SIDEBAR_QSS;

// Prepares the page after a login: reads config_path (false when it cannot be
// read or parsed: the page must not be shown), restyles the sidebar, fills the
// four tables 50 ms later, connects Save once (on release) and makes the right
// column scroll by dragging. client publishes the save's messages.
// The "Status" column shows the availability that app last saved in ecu_info_path, read
// again at every opening.
bool setup_settings_page(Ui_Form& ui, const std::string& config_path, MqttPublisher& client,
                         const std::string& ecu_info_path = ECU_INFO_PATH);

// tblCan from "can_port": padding, bit rate, frame type and make as drop-down lists.
void load_can_settings(Ui_Form& ui, const std::string& config_path = CONFIG_PATH);
// tblDtc from "show_dtc": one tick box per DTC kind (ticked when absent).
void load_dtc_settings(Ui_Form& ui, const std::string& config_path = CONFIG_PATH);
// New switches in tblLive from the "show" flags; only "Available" rows can be on.
void Rload_live_settings(Ui_Form& ui, const ojson& config_data);
// tblHome from the sensors of the make named by "can_port"."Engine_type".
void load_home_settings(Ui_Form& ui, const ojson& config_data);

// Writes the four tables into config_path (2-space indent, member order and every
// other member kept), then tells app to reload its configuration, switches relays 0
// to 7 on and covers the page with the overlay until app reports back. Nothing is
// written or sent when no live switch is on, fewer than 4 home sensors are ticked
// (a warning box each) or the file does not parse. True when written and sent.
bool save_all_settings(Ui_Form& ui, const std::string& config_path, MqttPublisher& client);

// Covers page with the overlay, text message + " (s)" counting down the
// seconds of timeout (ms); hides itself after timeout unless it is 0. Locks
// the sidebar and the settings button and disables page until hidden.
// Its two timers are children of the application object with these names.
inline constexpr char kCountdownTimerName[] = "settingsCountdown";  // 1 s, repeating
inline constexpr char kAutoHideTimerName[] = "settingsAutoHide";    // single shot
void S_show_loading(QWidget* page, Ui_Form& ui, const QString& message = "Saving settings...",
                    int timeout = 12000);
// Unlocks the sidebar, removes the overlay, enables page. from_timer: called
// by the auto-hide.
void S_hide_loading(QWidget* page, Ui_Form& ui, bool from_timer = false);
// The overlay now shown, or nullptr.
LoadingWindow* settings_overlay();
bool settings_overlay_active();

// Builds tblLive from "live_page"."sensors": number, name, status "NA", switch off.
void load_live_settings(Ui_Form& ui, const ojson& config_data);
// Marks row i of tblLive from status_list[i]: 1 = "Available" with its switch
// on and enabled, anything else = "NA" with the switch off and disabled.
void update_live_status(Ui_Form& ui, const std::vector<ojson>& status_list);
// The values of "LIVE_PIDS" of the ECU information file in file order, or nothing with
// the reason in error when the file cannot be read or is not an object.
std::optional<std::vector<ojson>> read_live_availability(const std::string& ecu_info_path,
                                                         std::string& error);

// Sets "show" of every live sensor of the configuration to its availability in
// "LIVE_PIDS" of the ECU information file (0 when not listed) and writes the
// configuration (4-space indent, order kept, non-ASCII escaped) to output_path
// or back over config_path. Nothing is written when a file cannot be read. When
// flags_changed is given it tells whether any "show" flag got a new value (app then
// asks the ECU for another list until it reloads the configuration).
bool update_show_values(const std::string& config_path, const std::string& ecu_info_path,
                        const std::optional<std::string>& output_path = std::nullopt,
                        bool* flags_changed = nullptr);

// Integer value of a JSON value as the availability columns read it; nothing
// when it does not convert.
std::optional<long long> json_to_int(const ojson& value);

// Removes the temporaries that an interrupted rewrite of config_path left beside it
// (config.json.tmp- and six letters or digits, regular files only) once they are older
// than kSharedTempMinAgeS: the daemon may be writing a younger one. Nothing else in the
// folder is touched. Logs what it removed or what failed; returns the number removed, or
// -1 when the folder cannot be read or a file cannot be removed.
int remove_stale_config_temporaries(const std::string& config_path);
