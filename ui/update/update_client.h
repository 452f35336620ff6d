#pragma once

// Software update client: the Check Update button of the ECU information page, the
// question and error boxes, the download progress dialog with its stall timer, and the
// reaction to every reply of the update service. Commands go out on kTopicUiToFota,
// replies arrive through the bridge's ota_received. GUI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

class DialogGuard;
class MqttPublisher;
class QDialog;
class QProgressBar;
class QWidget;
class StationUi;
class Ui_Form;

// Status codes of the update service's replies.
inline constexpr int ECODE_SUCCESS = 200;
inline constexpr int ECODE_FAIL = 201;
inline constexpr int ECODE_INVALID_TIME = 100;
inline constexpr int ECODE_FAIL_TO_PARSE = 301;
inline constexpr int ECODE_TIME_SET_FAIL = 302;
inline constexpr int ECODE_DOWNLOAD_FAIL = 303;
inline constexpr int ECODE_CHECK_INTERNET_CON = 304;
inline constexpr int ECODE_CONTACT_MANUFAC = 305;
inline constexpr int ECODE_FILE_NOT_FOUND = 401;

// Commands to the update service ("CMD" and "MSG" of {"TYP": 4, ...}); the replies
// carry the same number in "cmd".
struct OtaCommand {
    int cmd;
    const char* msg;
};
inline constexpr OtaCommand kOtaCheck{1, "CHKVER"};
inline constexpr OtaCommand kOtaDownload{2, "STRTDOWNLD"};
inline constexpr OtaCommand kOtaInstall{3, "INSTALL"};
inline constexpr OtaCommand kOtaDiscard{4, "DELINSTALL"};
ojson ota_command_message(const OtaCommand& command);

// Waits of the flow. The widget tests run the same flow with short ones.
inline constexpr int kOtaCheckTimeoutMs = 10000;  // no answer to the check
inline constexpr int kProgressTimeoutMs = 20000;  // no progress reply: stalled
inline constexpr int kInstallOverlayMs = 60000;   // after the service began installing
struct UpdateTimings {
    int check_timeout_ms = kOtaCheckTimeoutMs;  // also the "Checking for updates..." overlay
    int progress_timeout_ms = kProgressTimeoutMs;
};

// What the offer's "Current Version : " line shows when no installed version is known.
inline constexpr char kUnknownVersion[] = "unknown";

// --- Pure parts of the flow ---

// One number of a dotted version: its sign and its decimal digits without leading
// zeros (empty for zero), so that numbers of any length compare exactly.
struct VersionPart {
    bool negative = false;
    std::string digits;
    bool operator==(const VersionPart&) const = default;
};
// Splits at "." and reads every part as a decimal integer; blanks around a part, a
// sign and leading zeros are accepted. Nothing, with the reason in *error, when a part
// is not such a number.
std::optional<std::vector<VersionPart>> parse_version(std::string_view text,
                                                      std::string* error = nullptr);
// -1, 0 or 1: the first differing part decides; a list that begins the other is the
// smaller one.
int compare_versions(const std::vector<VersionPart>& a, const std::vector<VersionPart>& b);

enum class VersionVerdict {
    Unreachable,  // neither version known
    Latest,       // nothing offered
    UpToDate,     // same version (also when a version cannot be read)
    Upgrade,
    Downgrade,
};
struct VersionDecision {
    VersionVerdict verdict;
    std::string parse_error;  // set when a version could not be read (both taken as 0.0.0)
};
VersionDecision decide_versions(const std::optional<std::string>& installed,
                                const std::optional<std::string>& offered);

// "cur_ver" / "new_ver" of a check reply: a text, or nothing when absent, null or empty.
// A number is taken as its JSON text; any other type counts as absent.
std::optional<std::string> version_field(const ojson& reply, const char* key);

// The "What's New:" part of the offer from "chang" (null when absent): an array gives one
// line "  <n>. <entry>" per entry, any other non-empty value its text.
std::string whats_new_text(const ojson& chang);

// The question of the "Update Available" box; action is "upgrade" or "downgrade".
std::string offer_text(const std::optional<std::string>& installed, const std::string& offered,
                       const std::string& whats_new, const std::string& action);

// Downloaded share in whole percent, halves to the even neighbour; nothing when total is
// 0 or the share is not a finite number in int range.
std::optional<int> download_percent(double done, double total);

// Largest amount a download reply may carry: 2^53, past which doubles no longer hold every
// whole number, so "dw_per equals total_dw" would say nothing.
inline constexpr double kMaxDownloadAmount = 9007199254740992.0;

// What a download reply (cmd 2) asks for.
struct DownloadStep {
    enum class Kind {
        Complete,     // status 200 and dw_per equal to total_dw (or neither present)
        Progress,     // status 200 and 0 <= dw_per < total_dw
        Failed,       // any other status
        Invalid,      // status 200 with amounts that are no download's (why says how)
        Unsolicited,  // no download of ours is under way (DownloadWatch only)
        Backwards,    // the bar would move back (DownloadWatch only)
    };
    Kind kind;
    int percent = 0;  // Progress, Backwards
    std::string why;  // Invalid
};
// A reply by itself: Complete, Progress, Failed or Invalid. The amounts must be finite
// JSON numbers with 0 <= dw_per <= total_dw, 0 < total_dw <= kMaxDownloadAmount; a reply
// with neither amount present counts as complete.
DownloadStep classify_download(const ojson& reply);

// The station's own download as its replies see it: under way from the download command
// until a reply completes or fails it, or the operator cancels it. Replies outside it are
// Unsolicited; progress below the last accepted share is Backwards, so the bar never moves
// back.
class DownloadWatch {
public:
    void start();  // download command sent: under way, at 0 %
    void end();    // cancelled by the operator
    bool under_way() const { return under_way_; }
    int percent() const { return percent_; }
    // Classifies reply and moves the watch: Complete and Failed end the download, Progress
    // raises the share.
    DownloadStep take(const ojson& reply);

private:
    bool under_way_ = false;
    int percent_ = 0;
};

// A member that is a JSON number equal to value (booleans are not numbers here).
bool field_is(const ojson& reply, const char* key, long long value);

// --- The flow ---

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

// Makes the one update client of a station and installs it as the shell's
// check_for_update and on_ota_message (the entries keep it alive). Returned for tests.
std::shared_ptr<UpdateClient> install_update_client(StationUi& station, MqttPublisher& client,
                                                    UpdateTimings timings = {});
