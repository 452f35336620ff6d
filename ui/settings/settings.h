#pragma once

// Settings page: its four tables (live parameters, CAN port, DTC kinds, home
// sensors), filled from config.json when the page opens (settings.cpp) and saved
// back into it (settings_save.cpp). The save covers the page with the settings
// overlay; the availability column reads the ECU information file.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "ui/base/paths.h"
#include "ui/settings/config_file.h"
#include "ui/settings/settings_overlay.h"
#include "ui/window/styles.h"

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

// Builds tblLive from "live_page"."sensors": number, name, status "NA", switch off.
void load_live_settings(Ui_Form& ui, const ojson& config_data);
// Marks row i of tblLive from status_list[i]: 1 = "Available" with its switch
// on and enabled, anything else = "NA" with the switch off and disabled.
void update_live_status(Ui_Form& ui, const std::vector<ojson>& status_list);
