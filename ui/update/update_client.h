#pragma once

// Software update client: the Check Update button of the ECU information page, the
// question and error boxes, the download progress dialog with its stall timer, and the
// reaction to every reply of the update service. Commands go out on kTopicUiToFota,
// replies arrive through the bridge's ota_received. GUI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <optional>
#include <string>

#include "common/json_text.h"
#include "ui/update/update_logic.h"

class DialogGuard;
class MqttPublisher;
class QDialog;
class QProgressBar;
class QWidget;
class Ui_Form;

// Waits of the flow. The widget tests run the same flow with short ones.
inline constexpr int kOtaCheckTimeoutMs = 10000;  // no answer to the check
inline constexpr int kProgressTimeoutMs = 20000;  // no progress reply: stalled
inline constexpr int kInstallOverlayMs = 60000;   // after the service began installing
struct UpdateTimings {
    int check_timeout_ms = kOtaCheckTimeoutMs;  // also the "Checking for updates..." overlay
    int progress_timeout_ms = kProgressTimeoutMs;
};

class UpdateClient : public QObject {
public:
    // Boxes have window as parent and go through dialogs; overlays lie over ui.page_5.
    UpdateClient(QWidget& window, Ui_Form& ui, MqttPublisher& client, DialogGuard& dialogs,
                 UpdateTimings timings = {});
    ~UpdateClient() override;
    UpdateClient(const UpdateClient&) = delete;
    UpdateClient& operator=(const UpdateClient&) = delete;

    // Check Update button.
    void CheckForUpdate();
    // One reply of the update service. It is acted on only when it answers what the flow
    // waits for (a check, our download, an install, a discard); anything else is logged
    // once per cause and ignored.
    void on_ota_message(const ojson& reply);

    // Decides between the information boxes and the offer, and asks.
    void handle_version_comparison(const std::optional<std::string>& installed,
                                   const std::optional<std::string>& offered, const ojson& chang);

    void show_progress_dialog();
    void update_progress(int percent);
    void close_progress_dialog();

    // Critical box with "\n\nError code: " and code appended, unless a box is open.
    void show_error_dialog(const QString& title, const QString& text, int code);

    // State, for the tests: which timer runs and which dialog is open.
    bool check_timer_running() const { return _ota_check_timer.isActive(); }
    bool progress_timer_running() const { return _progress_timer.isActive(); }
    bool download_under_way() const { return _download.under_way(); }
    bool install_pending() const { return _install_pending; }
    bool discard_pending() const { return _discard_pending; }
    QDialog* progress_dialog() const;
    QProgressBar* progress_bar() const;

private:
    void _start_progress_timer();
    void _stop_progress_timer();
    void _on_progress_timeout();
    void _on_ota_check_timeout();
    void _show_install_or_cancel_dialog();

    void on_check_reply(const ojson& reply);
    void on_download_reply(const ojson& reply);
    void show_download_failure(const ojson& reply);
    void on_install_reply(const ojson& reply);
    void on_discard_reply(const ojson& reply);
    void offer(const std::optional<std::string>& installed, const std::string& offered,
               const ojson& chang, const std::string& action);
    void start_download();
    void information(const QString& title, const QString& text);
    // A plain box with the given icon and Ok, unless a guarded box is open.
    void plain_box_if_free(int icon, const QString& title, const QString& text);
    bool send(const OtaCommand& command);
    void hide_overlay();

    // Why a reply is not acted on; each cause is logged once until the step of the flow
    // it belongs to begins or ends again.
    enum class Ignored : unsigned {
        kCheck = 1U << 0,      // check reply, no check of ours waiting
        kDownload = 1U << 1,   // download reply, no download of ours under way
        kAmounts = 1U << 2,    // download reply with amounts that are no download's
        kBackwards = 1U << 3,  // progress that would move the bar back
        kInstall = 1U << 4,    // install reply, no install of ours waiting
        kDiscard = 1U << 5,    // discard reply, no discard of ours waiting
    };
    void ignore_once(Ignored cause, const std::string& line);
    void rearm(Ignored cause);

    QWidget& window;
    Ui_Form& ui;
    MqttPublisher& client;
    DialogGuard& dialogs;
    const UpdateTimings timings;

    QTimer _ota_check_timer;  // single shot; not active = none
    QTimer _progress_timer;   // single shot; not active = none
    QPointer<QDialog> _progress_dialog;
    QPointer<QProgressBar> _progress_bar;

    // What the flow waits for: a reply is acted on only when it answers one of these. The
    // check waits while _ota_check_timer runs.
    DownloadWatch _download;
    bool _install_pending = false;  // install command sent, no reply yet
    bool _discard_pending = false;  // discard command sent, no reply yet
    unsigned _ignored_logged = 0;   // Ignored causes logged since they were rearmed
};
