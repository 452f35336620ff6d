#pragma once

// The settings overlay: the one busy screen with a seconds countdown of the whole
// program, laid over a page by the settings save, the settings Reload, the end of a save
// and the update flow. While it is up the sidebar gate is locked and the page disabled.
// Its state (the overlay now shown and its two timers) is owned here. GUI thread only.

#include <QString>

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
