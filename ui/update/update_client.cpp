#include "ui/update/update_client.h"

#include <QDialog>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>

#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/settings/settings.h"
#include "ui/shell/station_ui.h"
#include "ui/window/dialog_guard.h"
#include "ui/window/ui_loader_page.h"

namespace {

constexpr int kProgressWidth = 400;
constexpr int kProgressHeight = 120;
constexpr int kProgressMargin = 20;
constexpr int kProgressSpacing = 12;

// The window's own fixed-pitch family.

constexpr char kNoChangelog[] = "No changelog available.";
constexpr char kDialogOpenSkipTimeout[] = "[OTA] Dialog already open, skipping timeout dialog.";

constexpr char kInstallWaitText[] =
    "Installing update\nPlease do not turn off the device.\nDevice may restart in some time.";
constexpr char kInstallingText[] =
    "Installing update... Do not turn off the device.\n\n Device may restart during installation.";
constexpr char kInstallFailedTitle[] = "Installation Failed";
constexpr char kInstallFailedText[] = "An error occurred during installation.\nPlease try again.";
constexpr char kCancelFailedTitle[] = "Cancellation Failed";
constexpr char kCancelFailedText[] =
    "An error occurred while cancelling the installation.\nPlease try again.";

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The progress dialog has no close button; Escape does not close it either, so that
// only the flow ends it.
class ProgressDialog : public QDialog {
public:
    explicit ProgressDialog(QWidget* parent)
        : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            return;
        }
        QDialog::keyPressEvent(event);
    }
};

// Half of v rounded down, also for a negative v.
int floor_half(int v) {
    return (v - (v < 0 ? 1 : 0)) / 2;
}

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

std::optional<VersionPart> parse_part(std::string_view raw) {
    std::string_view s = trim_blanks(raw);
    VersionPart part;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        part.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    const auto nonzero = s.find_first_not_of('0');
    part.digits =
        nonzero == std::string_view::npos ? std::string() : std::string(s.substr(nonzero));
    if (part.digits.empty()) {
        part.negative = false;  // -0 is 0
    }
    return part;
}

int compare_parts(const VersionPart& a, const VersionPart& b) {
    if (a.negative != b.negative) {
        return a.negative ? -1 : 1;
    }
    int magnitude = 0;
    if (a.digits.size() != b.digits.size()) {
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    } else {
        const int c = a.digits.compare(b.digits);
        magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return a.negative ? -magnitude : magnitude;
}

// Text of a JSON value as shown in a box: a text as it is, anything else as JSON.
std::string shown_text(const ojson& value) {
    return value.is_string() ? value.get<std::string>() : to_wire(value);
}

bool is_empty_value(const ojson& value) {
    return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
           (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

ojson ota_command_message(const OtaCommand& command) {
    return ojson{{"TYP", 4}, {"CMD", command.cmd}, {"MSG", command.msg}};
}

std::optional<std::vector<VersionPart>> parse_version(std::string_view text, std::string* error) {
    std::vector<VersionPart> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view raw = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto part = parse_part(raw);
        if (!part) {
            if (error != nullptr) {
                *error = "invalid number '" + std::string(raw) + "' in version '" +
                         std::string(text) + "'";
            }
            return std::nullopt;
        }
        parts.push_back(std::move(*part));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

int compare_versions(const std::vector<VersionPart>& a, const std::vector<VersionPart>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const int c = compare_parts(a[i], b[i]); c != 0) {
            return c;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

VersionDecision decide_versions(const std::optional<std::string>& installed,
                                const std::optional<std::string>& offered) {
    if (!installed && !offered) {
        return {VersionVerdict::Unreachable, {}};
    }
    if (!offered) {
        return {VersionVerdict::Latest, {}};
    }
    if (!installed) {
        return {VersionVerdict::Upgrade, {}};
    }
    std::string error;
    auto have = parse_version(*installed, &error);
    auto want = have ? parse_version(*offered, &error) : std::nullopt;
    if (!have || !want) {
        // Both count as 0.0.0: equal.
        return {VersionVerdict::UpToDate, error};
    }
    const int c = compare_versions(*want, *have);
    if (c == 0) {
        return {VersionVerdict::UpToDate, {}};
    }
    return {c > 0 ? VersionVerdict::Upgrade : VersionVerdict::Downgrade, {}};
}

std::optional<std::string> version_field(const ojson& reply, const char* key) {
    const auto it = reply.find(key);
    if (it == reply.end()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        std::string text = it->get<std::string>();
        if (text.empty()) {
            return std::nullopt;
        }
        return text;
    }
    if (it->is_number()) {
        return to_wire(*it);
    }
    return std::nullopt;
}

std::string whats_new_text(const ojson& chang) {
    if (is_empty_value(chang)) {
        return kNoChangelog;
    }
    if (!chang.is_array()) {
        return shown_text(chang);
    }
    std::string text;
    for (std::size_t i = 0; i < chang.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += "  " + std::to_string(i + 1) + ". " + shown_text(chang[i]);
    }
    return text;
}

std::string offer_text(const std::optional<std::string>& installed, const std::string& offered,
                       const std::string& whats_new, const std::string& action) {
    return "Current Version : " + installed.value_or(kUnknownVersion) +
           "\nNew Version     : " + offered + "\n\nWhat's New:\n" + whats_new +
           "\n\nDo you want to " + action + "?";
}

std::optional<int> download_percent(double done, double total) {
    if (total == 0) {
        return std::nullopt;
    }
    const double share = done / total * 100.0;
    if (!std::isfinite(share)) {
        return std::nullopt;
    }
    double whole = std::floor(share);
    const double rest = share - whole;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0)) {
        whole += 1.0;
    }
    if (whole < static_cast<double>(INT_MIN) || whole > static_cast<double>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<int>(whole);
}

bool field_is(const ojson& reply, const char* key, long long value) {
    const auto it = reply.find(key);
    if (it == reply.end()) {
        return false;
    }
    if (it->is_number_unsigned()) {
        return value >= 0 &&
               it->get<unsigned long long>() == static_cast<unsigned long long>(value);
    }
    if (it->is_number_integer()) {
        return it->get<long long>() == value;
    }
    if (it->is_number_float()) {
        return it->get<double>() == static_cast<double>(value);
    }
    return false;
}

namespace {

// An amount for a log line: short, whatever the number.
std::string amount_text(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", v);
    return text;
}

}  // namespace

DownloadStep classify_download(const ojson& reply) {
    using Kind = DownloadStep::Kind;
    if (!field_is(reply, "status", ECODE_SUCCESS)) {
        return {Kind::Failed, 0, {}};
    }
    const auto done_it = reply.find("dw_per");
    const auto total_it = reply.find("total_dw");
    if (done_it == reply.end() && total_it == reply.end()) {
        return {Kind::Complete, 0, {}};  // the short form of the last reply
    }
    const auto invalid = [](std::string why) {
        return DownloadStep{Kind::Invalid, 0, std::move(why)};
    };
    if (done_it == reply.end() || total_it == reply.end()) {
        return invalid("dw_per and total_dw must come together");
    }
    if (!done_it->is_number() || !total_it->is_number()) {
        return invalid("dw_per and total_dw must be numbers");
    }
    const double done = done_it->get<double>();
    const double total = total_it->get<double>();
    const std::string amounts = "dw_per " + amount_text(done) + ", total_dw " + amount_text(total);
    if (!std::isfinite(done) || !std::isfinite(total)) {
        return invalid(amounts + ": not finite");
    }
    if (!(total > 0) || total > kMaxDownloadAmount) {
        return invalid(amounts + ": total_dw outside 0 (excluded) to 2^53");
    }
    if (!(done >= 0) || done > total) {
        return invalid(amounts + ": dw_per outside 0 to total_dw");
    }
    if (done == total) {
        return {Kind::Complete, 0, {}};
    }
    // 0 <= done < total: the share lies in 0 to 100.
    return {Kind::Progress, download_percent(done, total).value_or(0), {}};
}

void DownloadWatch::start() {
    under_way_ = true;
    percent_ = 0;
}

void DownloadWatch::end() {
    under_way_ = false;
}

DownloadStep DownloadWatch::take(const ojson& reply) {
    using Kind = DownloadStep::Kind;
    if (!under_way_) {
        return {Kind::Unsolicited, 0, {}};
    }
    DownloadStep step = classify_download(reply);
    switch (step.kind) {
        case Kind::Complete:
        case Kind::Failed:
            under_way_ = false;
            break;
        case Kind::Progress:
            if (step.percent < percent_) {
                step.kind = Kind::Backwards;
            } else {
                percent_ = step.percent;
            }
            break;
        case Kind::Invalid:
        case Kind::Unsolicited:
        case Kind::Backwards:
            break;
    }
    return step;
}

UpdateClient::UpdateClient(QWidget& window_, Ui_Form& ui_, MqttPublisher& client_,
                           DialogGuard& dialogs_, UpdateTimings timings_)
    : window(window_), ui(ui_), client(client_), dialogs(dialogs_), timings(timings_) {
    _ota_check_timer.setSingleShot(true);
    _progress_timer.setSingleShot(true);
    connect(&_ota_check_timer, &QTimer::timeout, this, [this] { _on_ota_check_timeout(); });
    connect(&_progress_timer, &QTimer::timeout, this, [this] { _on_progress_timeout(); });
}

UpdateClient::~UpdateClient() {
    close_progress_dialog();
}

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
    if (dialogs.dialog_active()) {
        log_line(kDialogOpenSkipTimeout);
        return;
    }
    QMessageBox box(QMessageBox::Warning, "No Internet Connection",
                    "Could not reach the update server.\n\n"
                    "Please check your internet connection and try again.",
                    QMessageBox::Ok, &window);
    dialogs._safe_show_dialog(box);
}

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
            _stop_progress_timer();
            close_progress_dialog();
            hide_overlay();
            _show_install_or_cancel_dialog();
            break;
        case DownloadStep::Kind::Progress:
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
    _install_pending = false;
    rearm(Ignored::kInstall);
    if (field_is(reply, "status", ECODE_SUCCESS)) {
        log_line("[OTA] Install started");
        _stop_progress_timer();
        close_progress_dialog();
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
    if (answer == QMessageBox::Yes) {
        log_line("[OTA] User confirmed " + action + ".");
        start_download();
    } else {
        log_line("[OTA] User cancelled " + action + ".");
    }
}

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
    auto* dialog = new ProgressDialog(&window);
    dialog->setWindowTitle("Downloading Update");
    dialog->setFixedSize(kProgressWidth, kProgressHeight);
    dialog->setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(kProgressMargin, kProgressMargin, kProgressMargin, kProgressMargin);
    layout->setSpacing(kProgressSpacing);
    auto* label = new QLabel("Downloading update, please wait...", dialog);
    label->setAlignment(Qt::AlignCenter);
    auto* bar = new QProgressBar(dialog);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(true);
    layout->addWidget(label);
    layout->addWidget(bar);
    dialog->move(window.x() + floor_half(window.width() - kProgressWidth),
                 window.y() + floor_half(window.height() - kProgressHeight));
    _progress_dialog = dialog;
    _progress_bar = bar;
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
    if (dialogs.dialog_active()) {
        log_line(kDialogOpenSkipTimeout);
        return;
    }
    QMessageBox box(QMessageBox::Warning, "Download Stalled",
                    "No response received from the server.\n\n"
                    "Would you like to retry the download?",
                    QMessageBox::Retry | QMessageBox::Cancel, &window);
    box.setDefaultButton(QMessageBox::Retry);
    if (dialogs._safe_show_dialog(box) == QMessageBox::Retry) {
        start_download();
    } else {
        log_line("[OTA] User cancelled download.");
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
    if (box.clickedButton() == install) {
        if (!send(kOtaInstall)) {
            // No reply can come to a command that never left: no endless overlay.
            hide_overlay();
            plain_box_if_free(QMessageBox::Critical, kInstallFailedTitle, kInstallFailedText);
            return;
        }
        _install_pending = true;
        rearm(Ignored::kInstall);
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

std::shared_ptr<UpdateClient> install_update_client(StationUi& station, MqttPublisher& client,
                                                    UpdateTimings timings) {
    auto update = std::make_shared<UpdateClient>(station.window, station.ui, client,
                                                 station.dialogs, timings);
    station.pages.check_for_update = [update] { update->CheckForUpdate(); };
    station.pages.on_ota_message = [update](const ojson& reply) { update->on_ota_message(reply); };
    return update;
}
