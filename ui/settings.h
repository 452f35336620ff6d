#pragma once

// Settings module, the parts the shell needs: the settings overlay (one busy
// screen with a seconds countdown for the whole program), the live-settings
// table built at boot, its availability column, and the availability refresh
// of config.json.

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "json_text.h"

class LoadingWindow;
class QWidget;
class Ui_Form;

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

// Sets "show" of every live sensor of the configuration to its availability in
// "LIVE_PIDS" of the ECU information file (0 when not listed) and writes the
// configuration (4-space indent, order kept, non-ASCII escaped) to output_path
// or back over config_path. Nothing is written when a file cannot be read.
bool update_show_values(const std::string& config_path, const std::string& ecu_info_path,
                        const std::optional<std::string>& output_path = std::nullopt);

// Integer value of a JSON value as the availability columns read it; nothing
// when it does not convert.
std::optional<long long> json_to_int(const ojson& value);
