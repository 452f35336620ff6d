/*
 * Drives one software update from check to install: it sends commands over MQTT and reacts to the
 * replies, which on_ota_message sorts by their cmd. The path runs from CheckForUpdate to the
 * version offer, then the download with its progress dialog, then the install or discard question.
 * A reply takes effect only while its step is waiting, which the check timer, the download watch
 * and two pending flags record. It ends that wait before a box opens, so that a repeat arriving
 * while the box is up is ignored. Version and amount decisions come from the update logic; the
 * code here shows, sends and times.
 */
#include "ui/update/update_client.h"

#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <exception>

#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/settings/settings_overlay.h"
#include "ui/update/progress_dialog.h"
#include "ui/window/dialog_guard.h"
#include "ui/window/ui_loader_page.h"

namespace {

constexpr char kDialogOpenSkipTimeout[] = "[OTA] Dialog already open, skipping timeout dialog.";

// Shown between sending the install command and its reply; kInstallingText replaces it once the
// service reports that installing has begun.
constexpr char kInstallWaitText[] =
    "Installing update\nPlease do not turn off the device.\nDevice may restart in some time.";
constexpr char kInstallingText[] =
    "Installing update... Do not turn off the device.\n\n Device may restart during installation.";
// Shared by two failures: the command could not be sent, or the service answered with a status
// other than success. The cancel pair below is used the same way.
constexpr char kInstallFailedTitle[] = "Installation Failed";
constexpr char kInstallFailedText[] = "An error occurred during installation.\nPlease try again.";
constexpr char kCancelFailedTitle[] = "Cancellation Failed";
constexpr char kCancelFailedText[] =
    "An error occurred while cancelling the installation.\nPlease try again.";

// The warning box of a wait that ran out, unless a guarded box is open (then only logged);
// the button pressed, or nothing when skipped.
std::optional<int> timeout_box(DialogGuard& dialogs, QWidget& window, const QString& title,
                               const QString& text, QMessageBox::StandardButtons buttons,
                               QMessageBox::StandardButton default_button = QMessageBox::NoButton) {
    if (dialogs.dialog_active()) {
        log_line(kDialogOpenSkipTimeout);
        return std::nullopt;
    }
    QMessageBox box(QMessageBox::Warning, title, text, buttons, &window);
    if (default_button != QMessageBox::NoButton) {
        box.setDefaultButton(default_button);
    }
    return dialogs._safe_show_dialog(box);
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

UpdateClient::UpdateClient(QWidget& window_, Ui_Form& ui_, MqttPublisher& client_,
                           DialogGuard& dialogs_, UpdateTimings timings_)
    : window(window_), ui(ui_), client(client_), dialogs(dialogs_), timings(timings_) {
    // Single shot, so isActive() is false once a wait has run out; on_check_reply relies on that
    // to tell a late reply from an awaited one.
    _ota_check_timer.setSingleShot(true);
    _progress_timer.setSingleShot(true);
    connect(&_ota_check_timer, &QTimer::timeout, this, [this] { _on_ota_check_timeout(); });
    connect(&_progress_timer, &QTimer::timeout, this, [this] { _on_progress_timeout(); });
}

UpdateClient::~UpdateClient() {
    // The dialog is a child of the window, not of this object, so it would otherwise stay on
    // screen after the client is gone. If the window went first, the QPointer is already null and
    // nothing happens.
    close_progress_dialog();
}

// Returns whether the publish succeeded and logs a failure. The install and discard steps need the
// result, since they may wait for a reply only if the command went out; the check and download
// steps ignore it and let their timers run out instead.
bool UpdateClient::send(const OtaCommand& command) {
    const bool sent = publish_json(client, kTopicUiToFota, ota_command_message(command));
    if (!sent) {
        log_line(std::string("[OTA] ") + command.msg + " command not sent.");
    }
    return sent;
}

void UpdateClient::hide_overlay() {
    S_hide_loading(ui.page_5, ui);
}

// Keeps one bit per cause in _ignored_logged, so that a repeated unwanted reply does not fill the
// log. For kInstall, bit value 16, the first call turns 0 into 16 and logs; later calls find the
// bit set and stay silent until rearm clears it.
void UpdateClient::ignore_once(Ignored cause, const std::string& line) {
    const auto bit = static_cast<unsigned>(cause);
    if ((_ignored_logged & bit) == 0) {
        _ignored_logged |= bit;
        log_line(line);
    }
}

void UpdateClient::rearm(Ignored cause) {
    _ignored_logged &= ~static_cast<unsigned>(cause);
}

// The overlay and the timer get the same time, so both end together when no reply comes. Pressing
// the button again restarts the wait, because QTimer::start on a running timer begins anew.
void UpdateClient::CheckForUpdate() {
    send(kOtaCheck);
    S_show_loading(ui.page_5, ui, "Checking for updates...", timings.check_timeout_ms);
    _ota_check_timer.start(timings.check_timeout_ms);
    rearm(Ignored::kCheck);
}

void UpdateClient::_on_ota_check_timeout() {
    _ota_check_timer.stop();
    rearm(Ignored::kCheck);
    log_line("[OTA] Timeout — no response from backend.");
    hide_overlay();
    timeout_box(dialogs, window, "No Internet Connection",
                "Could not reach the update server.\n\n"
                "Please check your internet connection and try again.",
                QMessageBox::Ok);
}

// Dispatches by cmd alone; the status is left to the handler. An object with another cmd, or none,
// is dropped without a log line.
void UpdateClient::on_ota_message(const ojson& reply) {
    if (!reply.is_object()) {
        log_line("[OTA] Reply dropped: not a JSON object.");
        return;
    }
    try {
        if (field_is(reply, "cmd", kOtaCheck.cmd)) {
            on_check_reply(reply);
        } else if (field_is(reply, "cmd", kOtaDownload.cmd)) {
            on_download_reply(reply);
        } else if (field_is(reply, "cmd", kOtaInstall.cmd)) {
            on_install_reply(reply);
        } else if (field_is(reply, "cmd", kOtaDiscard.cmd)) {
            on_discard_reply(reply);
        }
    } catch (const std::exception& e) {
        // An exception ends here as one log line and does not reach the caller. What the handler
        // changed before it, such as a stopped timer, stays changed.
        log_line(std::string("[OTA] Error handling reply: ") + e.what());
    }
}

void UpdateClient::on_check_reply(const ojson& reply) {
    // Only the first reply to our own check counts: one that comes unasked, late or twice
    // would otherwise offer a download on whatever page is shown.
    if (!_ota_check_timer.isActive()) {
        ignore_once(Ignored::kCheck, "[OTA] Check reply ignored: no check of ours is waiting.");
        return;
    }
    // Stopped before a box opens: the box waits for the user, and neither the timeout nor a second
    // reply may act meanwhile.
    _ota_check_timer.stop();
    rearm(Ignored::kCheck);
    log_line("[OTA] Timer cancelled — backend responded.");
    const std::optional<std::string> installed = version_field(reply, "cur_ver");
    const std::optional<std::string> offered = version_field(reply, "new_ver");
    const ojson chang = reply.value("chang", ojson());
    if (field_is(reply, "status", ECODE_SUCCESS)) {
        hide_overlay();
        if (!dialogs.dialog_active()) {
            handle_version_comparison(installed, offered, chang);
        }
    } else if (field_is(reply, "status", ECODE_DOWNLOAD_FAIL) ||
               field_is(reply, "status", ECODE_CHECK_INTERNET_CON)) {
        hide_overlay();
        plain_box_if_free(QMessageBox::Critical, "Update Failed",
                          "Unable to reach server, please check your internet connection and "
                          "try again.");
    } else if (field_is(reply, "status", ECODE_CONTACT_MANUFAC)) {
        hide_overlay();
        plain_box_if_free(QMessageBox::Critical, "Update Failed",
                          "Unable to reach server, Please contact the manufacturer. error code: " +
                              QString::number(ECODE_CONTACT_MANUFAC));
    }
    // Any other status: the overlay ends by its own timeout, no box.
}

// The watch judges the reply first and has already updated its state when the switch runs. Only
// Progress restarts the stall timer; invalid or backward replies do not, so a service that sends
// nothing else still runs into the timeout.
void UpdateClient::on_download_reply(const ojson& reply) {
    const DownloadStep step = _download.take(reply);
    switch (step.kind) {
        case DownloadStep::Kind::Unsolicited:
            // Unasked, this would bring the install question on whatever page is shown.
            ignore_once(Ignored::kDownload,
                        "[OTA] Download reply ignored: no download of ours is under way.");
            break;
        case DownloadStep::Kind::Invalid:
            ignore_once(Ignored::kAmounts, "[OTA] Download reply ignored: " + step.why + ".");
            break;
        case DownloadStep::Kind::Backwards:
            ignore_once(Ignored::kBackwards,
                        "[OTA] Download progress ignored: " + std::to_string(step.percent) +
                            " % would move the bar back from " +
                            std::to_string(_download.percent()) + " %.");
            break;
        case DownloadStep::Kind::Complete:
            rearm(Ignored::kDownload);
            // Timer and dialog go first, so that the stall box cannot come up while the install
            // question is waiting.
            _stop_progress_timer();
            close_progress_dialog();
            hide_overlay();
            _show_install_or_cancel_dialog();
            break;
        case DownloadStep::Kind::Progress:
            // The dialog may be gone while the download is still under way, as after a stall whose
            // box was skipped. The timer then stays stopped too, and the flow goes on with the
            // final reply.
            if (_progress_dialog) {
                update_progress(step.percent);
                _start_progress_timer();
            } else {
                log_line("[OTA] Progress received but dialog not open — ignoring.");
            }
            break;
        case DownloadStep::Kind::Failed:
            rearm(Ignored::kDownload);
            _stop_progress_timer();
            close_progress_dialog();
            hide_overlay();
            show_download_failure(reply);
            break;
    }
}

// The watch has already ended the download, so this only picks the box. Three known codes get a
// box that shows the code; another status, or none, gets the general text.
void UpdateClient::show_download_failure(const ojson& reply) {
    if (field_is(reply, "status", ECODE_DOWNLOAD_FAIL)) {
        show_error_dialog("Download Failed",
                          "An error occurred while downloading the update.\n"
                          "Please check your internet connection and try again.",
                          ECODE_DOWNLOAD_FAIL);
    } else if (field_is(reply, "status", ECODE_CHECK_INTERNET_CON)) {
        show_error_dialog("No Internet Connection",
                          "Could not connect to the update server.\n"
                          "Please check your internet connection and try again.",
                          ECODE_CHECK_INTERNET_CON);
    } else if (field_is(reply, "status", ECODE_CONTACT_MANUFAC)) {
        show_error_dialog("Server Error",
                          "The update server is currently unavailable.\n"
                          "Please contact the manufacturer. error code: " +
                              QString::number(ECODE_CONTACT_MANUFAC),
                          ECODE_CONTACT_MANUFAC);
    } else {
        plain_box_if_free(QMessageBox::Critical, "Update Failed",
                          "Error while downloading update.");
    }
}

void UpdateClient::on_install_reply(const ojson& reply) {
    if (!_install_pending) {
        ignore_once(Ignored::kInstall,
                    "[OTA] Install reply ignored: no install of ours is waiting.");
        return;
    }
    // Cleared before the status is looked at: one reply answers one command, whether it reports
    // success or failure.
    _install_pending = false;
    rearm(Ignored::kInstall);
    if (field_is(reply, "status", ECODE_SUCCESS)) {
        log_line("[OTA] Install started");
        _stop_progress_timer();
        close_progress_dialog();
        // Success means only that installing has begun. The wait overlay without a limit gives way
        // to one of kInstallOverlayMs, 60 seconds.
        S_show_loading(ui.page_5, ui, kInstallingText, kInstallOverlayMs);
    } else {
        hide_overlay();
        plain_box_if_free(QMessageBox::Critical, kInstallFailedTitle, kInstallFailedText);
    }
}

void UpdateClient::on_discard_reply(const ojson& reply) {
    if (!_discard_pending) {
        ignore_once(Ignored::kDiscard,
                    "[OTA] Discard reply ignored: no discard of ours is waiting.");
        return;
    }
    _discard_pending = false;
    rearm(Ignored::kDiscard);
    if (field_is(reply, "status", ECODE_SUCCESS)) {
        hide_overlay();
    } else {
        plain_box_if_free(QMessageBox::Critical, kCancelFailedTitle, kCancelFailedText);
    }
}

// Installed 1.2.0 and offered 1.3.0 lead to the upgrade offer. A missing version is logged as
// "none". A version that does not parse is logged too, but its verdict is UpToDate, so the user
// sees the "Up to Date" box.
void UpdateClient::handle_version_comparison(const std::optional<std::string>& installed,
                                             const std::optional<std::string>& offered,
                                             const ojson& chang) {
    log_line("[OTA] Current: " + installed.value_or("none") +
             " | New: " + offered.value_or("none"));
    const VersionDecision decision = decide_versions(installed, offered);
    if (!decision.parse_error.empty()) {
        log_line("[OTA] Version parse error: " + decision.parse_error);
    }
    const QString latest = "Your device is already on the latest version.\n\nCurrent Version: ";
    switch (decision.verdict) {
        case VersionVerdict::Unreachable:
            information("Update information",
                        "Unable to reach server.\n\n"
                        "Please check your internet connection and try again.");
            break;
        case VersionVerdict::Latest:
            information("Update information", latest + q(installed.value_or("")));
            break;
        case VersionVerdict::UpToDate:
            information("Up to Date", latest + q(installed.value_or("")));
            break;
        case VersionVerdict::Upgrade:
            offer(installed, offered.value_or(""), chang, "upgrade");
            break;
        case VersionVerdict::Downgrade:
            offer(installed, offered.value_or(""), chang, "downgrade");
            break;
    }
}

void UpdateClient::information(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, &window);
    dialogs._safe_show_dialog(box);
}

void UpdateClient::plain_box_if_free(int icon, const QString& title, const QString& text) {
    if (dialogs.dialog_active()) {
        return;
    }
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, &window);
    dialogs._safe_show_dialog(box);
}

void UpdateClient::offer(const std::optional<std::string>& installed, const std::string& offered,
                         const ojson& chang, const std::string& action) {
    QMessageBox box(QMessageBox::Question, "Update Available",
                    q(offer_text(installed, offered, whats_new_text(chang), action)),
                    QMessageBox::Yes | QMessageBox::No, &window);
    box.setDefaultButton(QMessageBox::Yes);
    // The version lines line up their colons only in a fixed-pitch font.
    if (auto* label = box.findChild<QLabel*>("qt_msgbox_label")) {
        QFont fixed = label->font();
        fixed.setFamily(QString::fromLatin1(kFixedFamily));
        fixed.setStyleHint(QFont::Monospace);
        label->setFont(fixed);
    }
    const std::optional<int> answer = dialogs._safe_show_dialog(box);
    // The nullopt of a skipped box is not equal to Yes, so it takes the cancel branch and no
    // download starts.
    if (answer == QMessageBox::Yes) {
        log_line("[OTA] User confirmed " + action + ".");
        start_download();
    } else {
        log_line("[OTA] User cancelled " + action + ".");
    }
}

// Serves the first try and a retry. Resetting the watch matters on a retry: after a stall at 60 %,
// a reply of 5 % would otherwise count as going backwards and be ignored.
void UpdateClient::start_download() {
    send(kOtaDownload);
    // A fresh download: at 0 %, and each cause of an ignored reply logged once again.
    _download.start();
    rearm(Ignored::kDownload);
    rearm(Ignored::kAmounts);
    rearm(Ignored::kBackwards);
    show_progress_dialog();
    _start_progress_timer();
}

void UpdateClient::show_progress_dialog() {
    close_progress_dialog();
    auto* dialog = new ProgressDialog(window);
    _progress_dialog = dialog;
    _progress_bar = dialog->bar();
    // Shown without a nested event loop: replies keep arriving and move the bar.
    dialog->show();
}

QDialog* UpdateClient::progress_dialog() const {
    return _progress_dialog.data();
}

QProgressBar* UpdateClient::progress_bar() const {
    return _progress_bar.data();
}

void UpdateClient::update_progress(int percent) {
    if (_progress_dialog && _progress_bar) {
        _progress_bar->setValue(percent);
    }
}

void UpdateClient::close_progress_dialog() {
    // The members are cleared before the dialog is hidden and deleted, so code that runs during
    // either step finds no dialog instead of one half gone. With none open, the call does nothing.
    QDialog* dialog = _progress_dialog.data();
    _progress_dialog = nullptr;
    _progress_bar = nullptr;
    if (dialog != nullptr) {
        dialog->hide();
        delete dialog;
    }
}

void UpdateClient::_start_progress_timer() {
    _stop_progress_timer();
    _progress_timer.start(timings.progress_timeout_ms);
}

void UpdateClient::_stop_progress_timer() {
    _progress_timer.stop();
}

void UpdateClient::_on_progress_timeout() {
    _progress_timer.stop();
    log_line("[OTA] Progress timeout — no percentage update received.");
    close_progress_dialog();
    const std::optional<int> answer =
        timeout_box(dialogs, window, "Download Stalled",
                    "No response received from the server.\n\n"
                    "Would you like to retry the download?",
                    QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Retry);
    // Skipped: the download stays under way in the watch, so a late final reply can still bring
    // the install question.
    if (!answer) {
        return;
    }
    if (*answer == QMessageBox::Retry) {
        start_download();
    } else {
        log_line("[OTA] User cancelled download.");
        // Only this side stops waiting; no command goes to the service. Its further download
        // replies count as unsolicited, and the first of them is logged.
        _download.end();
        rearm(Ignored::kDownload);
    }
}

void UpdateClient::_show_install_or_cancel_dialog() {
    if (dialogs.dialog_active()) {
        log_line("[OTA] Dialog already active — skipping install dialog.");
        return;
    }
    QMessageBox box(QMessageBox::Question, "Update Ready",
                    "The update has been downloaded successfully.\n\n"
                    "Do you want to install it now?",
                    QMessageBox::NoButton, &window);
    QPushButton* install = box.addButton("Install", QMessageBox::AcceptRole);
    box.addButton("Cancel", QMessageBox::RejectRole);
    box.setDefaultButton(install);
    if (!dialogs._safe_show_dialog(box)) {
        return;  // skipped: declined, and neither install nor discard is sent
    }
    // Buttons added by text have no standard button value, so the choice is read from
    // clickedButton(). Closing the box with Escape counts as Cancel and so sends the discard.
    if (box.clickedButton() == install) {
        if (!send(kOtaInstall)) {
            // No reply can come to a command that never left: no endless overlay.
            hide_overlay();
            plain_box_if_free(QMessageBox::Critical, kInstallFailedTitle, kInstallFailedText);
            return;
        }
        // Set only after the send succeeded, so that no reply is awaited for a command that did
        // not leave.
        _install_pending = true;
        rearm(Ignored::kInstall);
        // A time of 0 sets no limit: the overlay stays until on_install_reply replaces or hides
        // it.
        S_show_loading(ui.page_5, ui, kInstallWaitText, 0);
    } else {
        const bool sent = send(kOtaDiscard);
        if (sent) {
            _discard_pending = true;
            rearm(Ignored::kDiscard);
        }
        hide_overlay();
        if (!sent) {
            // The download is still stored; do not let it pass as discarded.
            plain_box_if_free(QMessageBox::Critical, kCancelFailedTitle, kCancelFailedText);
        }
    }
}

void UpdateClient::show_error_dialog(const QString& title, const QString& text, int code) {
    if (dialogs.dialog_active()) {
        log_line("[OTA] Dialog already active — skipping " + title.toStdString() + " dialog.");
        return;
    }
    QMessageBox box(QMessageBox::Critical, title, text + "\n\nError code: " + QString::number(code),
                    QMessageBox::Ok, &window);
    dialogs._safe_show_dialog(box);
}
