/*
 * Drives the main window from two sides: messages from the bridge and clicks from the user. A
 * message enters on_first_mqtt, where progress words only move the loading overlay; other JSON
 * objects go on to handle_mqtt_data, which hands replies to callbacks held in pages. Sidebar and
 * settings clicks are obeyed only while ui.sidebar_enabled is true, a gate that the message path
 * opens and closes. ECU details come from JSON files, read again at each refresh, not from the
 * messages. prepare_window creates the overlay, so until it has run the message path has none to
 * move.
 */
#include "shell.h"

#include <QEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <exception>
#include <stdexcept>

#include "dynamic_DTCpage.h"
#include "loading.h"
#include "log.h"
#include "settings.h"
#include "ui_loader_page.h"

namespace {

constexpr int kOverlayWidth = 881;
constexpr int kOverlayHeight = 600;
constexpr char kOverlayBackground[] = "rgba(26, 95, 199, 0)";

// Status word of a message: "DATA"."msg" when it is text.
std::optional<std::string> status_word(const ojson& message) {
    auto data = message.find("DATA");
    // A missing or wrongly typed member gives no word instead of an exception:
    // {"DATA":{"msg":"ECU"}} yields "ECU", while {"DATA":{"msg":5}} yields nothing.
    if (data == message.end() || !data->is_object()) {
        return std::nullopt;
    }
    auto msg = data->find("msg");
    if (msg == data->end() || !msg->is_string()) {
        return std::nullopt;
    }
    return msg->get<std::string>();
}

// Equality by keys and values, whatever the member order.
bool same_message(const ojson& a, const ojson& b) {
    // Plain nlohmann::json keeps object keys sorted, so the round trip through text removes any
    // difference in member order. dump() throws on invalid UTF-8, so callers need a handler.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// Text is returned without JSON quotes; other values appear as their JSON form, so the number 500
// becomes "500" and null becomes "null".
std::string label_text(const ojson& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Logs the first paint of the window it watches, then removes itself.
class FirstPaintLogger : public QObject {
public:
    // The watched window becomes the parent, so the logger is destroyed with it if no paint ever
    // comes.
    FirstPaintLogger(QWidget* watched, QElapsedTimer since_start)
        : QObject(watched), since_start_(since_start) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            log_line("[Main] First paint after " + std::to_string(since_start_.elapsed()) + " ms");
            watched->removeEventFilter(this);
            // Deletion waits for the event loop because this object's own eventFilter is still
            // running.
            deleteLater();
        }
        // False lets the event continue to the window; true would swallow the paint.
        return false;
    }

private:
    QElapsedTimer since_start_;
};

}  // namespace

// The window, form and client are kept as references and must outlive the shell.
Shell::Shell(QWidget& window_, Ui_Form& ui_, MqttPublisher& client_, ShellPaths paths_)
    : window(window_), ui(ui_), client(client_), paths(std::move(paths_)) {}

Shell::~Shell() {
    // A detached overlay is ours; an attached one would go with its page.
    delete loading.data();
}

void Shell::publish(const ojson& message) {
    publish_json(client, kTopicUiToApp, message);
}

void Shell::set_items_enabled(bool enabled) {
    for (int i = 0; i < ui.listWidget->count(); ++i) {
        QListWidgetItem* item = ui.listWidget->item(i);
        // Only the enabled bit changes; the other item flags keep their values.
        item->setFlags(enabled ? item->flags() | Qt::ItemIsEnabled
                               : item->flags() & ~Qt::ItemIsEnabled);
    }
}

void Shell::prepare_window() {
    window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window.show();

    set_items_enabled(false);
    ui.btnSetting->setEnabled(false);
    ui.sidebar_enabled = false;

    // The overlay is created without a page and then attached. The QPointer turns null if a page
    // destroys it, which is why later uses test it first.
    loading = new LoadingWindow(kOverlayWidth, kOverlayHeight, kOverlayBackground);
    loading->attach_to(ui.page);
    loading->set_message("Connecting to ECU....");
    ui.stackedWidget->setCurrentWidget(ui.page);
    loading->show_page();
    boot_loading_closed = false;
}

void Shell::connect_bridge(MQTTBridge& bridge) {
    boot_loading_closed = false;
    // Passing this as context ends the connection when the shell is destroyed. The callback is
    // looked up when a message arrives, so a page may install it after connecting.
    connect(&bridge, &MQTTBridge::ota_received, this, [this](const ojson& message) {
        if (pages.on_ota_message) {
            pages.on_ota_message(message);
        }
    });
    connect(&bridge, &MQTTBridge::message_received, this, &Shell::on_first_mqtt);
}

void Shell::connect_buttons() {
    connect(ui.listWidget, &QListWidget::itemClicked, this, &Shell::safe_item_click);
    connect(ui.btnSetting, &QPushButton::clicked, this, &Shell::safe_setting_click);
    connect(ui.btnReload, &QPushButton::clicked, this, &Shell::onReload);
    connect(ui.btnChkupdate, &QPushButton::clicked, this, [this] {
        if (pages.check_for_update) {
            pages.check_for_update();
        }
    });
}

void Shell::show_start_page() {
    // Setting the row in code does not emit itemClicked, so home is highlighted while the
    // connecting page stays in view.
    ui.listWidget->setCurrentRow(kRowHome);
    ui.stackedWidget->setCurrentWidget(ui.page);
    window.show();
}

void Shell::log_first_paint(QElapsedTimer since_start) {
    new FirstPaintLogger(&window, since_start);
}

// Works once: the first message of any kind, even one that on_first_mqtt then drops, enables the
// button. Clicks are still refused by safe_setting_click until sidebar_enabled is true.
void Shell::ENSettingFirst() {
    if (Oflg == 1) {
        Oflg = 0;
        ui.btnSetting->setEnabled(true);
    }
}

void Shell::close_boot_overlay() {
    if (loading) {
        loading->hide_page();
        // Detaching instead of deleting keeps the overlay for the next "GOTECU", which attaches it
        // to page_2.
        loading->detach();
    }
}

void Shell::on_first_mqtt(const MqttMessage& message) {
    ENSettingFirst();
    // Text, bytes, arrays and a "DATA" that is not an object go no further.
    if (message.kind != MqttMessage::Kind::Json || !message.json.is_object()) {
        return;
    }
    const ojson& json = message.json;
    auto data = json.find("DATA");
    if (data != json.end() && !data->is_object()) {
        return;
    }
    const std::optional<std::string> word = status_word(json);
    const bool home_current = ui.stackedWidget->currentIndex() == kHomePageIndex;

    // An empty optional equals no string, so a message without a status word passes all these
    // comparisons.
    if (word == "GOTECU") {
        if (home_current && loading) {
            loading->attach_to(ui.page_2);
            loading->show_page("Connecting to ECU...");
            // Clearing the flag makes the next message that is not a progress word close the
            // overlay and unlock the controls again.
            boot_loading_closed = false;
            set_items_enabled(false);
            // Paints the greyed rows at once instead of waiting for the event loop.
            ui.listWidget->repaint();
            ui.btnSetting->setEnabled(false);
            ui.sidebar_enabled = false;
        }
        // The word ends here even when home is not current, in which case the screen is left as it
        // was.
        return;
    }
    if (word == "MODEDETECTED") {
        onNoECU(0);
        if (home_current && loading) {
            loading->set_message("Getting ECU Information...");
        }
        return;
    }
    if (word == "GOTINFO") {
        if (home_current && loading) {
            loading->set_message("Getting PID...");
        }
        return;
    }

    // These two words open the sidebar even when the overlay has long been closed.
    if (word == "ECU" || word == "NOECU") {
        set_items_enabled(true);
        ui.sidebar_enabled = true;
    }
    // Any object that gets this far ends the boot screen, whatever its word. {"TYP":1,"CMD":2}
    // without "DATA" does so too and is logged with an empty word.
    if (!boot_loading_closed) {
        close_boot_overlay();
        boot_loading_closed = true;
        set_items_enabled(true);
        ui.btnSetting->setEnabled(true);
        ui.sidebar_enabled = true;
        ui.stackedWidget->setCurrentWidget(ui.page_2);
        if (pages.load_sensors) {
            pages.load_sensors();
        }
        loadinfo();
        log_line("[Main] Boot overlay closed on '" + word.value_or("") + "'");
    }
    handle_mqtt_data(json);
}

void Shell::handle_mqtt_data(const ojson& message) {
    // Separate from boot_loading_closed and never cleared, so this block runs once per shell. On
    // the first routed message load_sensors therefore runs here after already running in
    // on_first_mqtt.
    if (!loading_closed) {
        close_boot_overlay();
        loading_closed = true;
        ui.stackedWidget->setCurrentWidget(ui.page_2);
        if (pages.load_sensors) {
            pages.load_sensors();
        }
    }
    // Exceptions derived from std::exception, including those from the page callbacks called
    // below, are logged here and do not reach Qt's event loop.
    try {
        if (!message.is_object()) {
            throw std::runtime_error("message is not a JSON object");
        }
        auto data = message.find("DATA");
        if (data != message.end() && !data->is_object()) {
            throw std::runtime_error("\"DATA\" is not an object");
        }
        // A missing member becomes null, which equals no number, so a message without "TYP" or
        // "CMD" matches none of the branches below.
        const ojson typ = message.value("TYP", ojson());
        const ojson cmd = message.value("CMD", ojson());
        const std::optional<std::string> word = status_word(message);

        // There is no return here: a message that also carries TYP 1 and CMD 1 still reaches
        // dtc_response.
        if (word == "DTC_CLEARED" && pages.dtc_show_loading) {
            pages.dtc_show_loading("clearing dtc codes..");
        }
        if (word == "SAVSUC") {
            close_boot_overlay();
            loading_closed = true;
            set_items_enabled(true);
            ui.btnSetting->setEnabled(true);
            ui.sidebar_enabled = true;
            S_hide_loading(ui.page_6, ui);
        }
        if (typ == 1 && cmd == 0) {
            // An exact repeat of the last presence report stops here, before the state is set or
            // the indicator restyled. One changed value is enough to let the report through.
            if (last_noecu_data && same_message(*last_noecu_data, message)) {
                return;
            }
            last_noecu_data = message;
            const ojson error = message.value("ERROR", ojson());
            // The state changes only when "ERROR" and the word agree: 1 with "NOECU" sets 1, 0
            // with "ECU" sets 0. A mix such as 1 with "ECU" keeps FI, and the indicator is drawn
            // from the old value.
            if (error == 1 && word == "NOECU") {
                set_fi(1);
                FI = get_fi();
            } else if (error == 0 && word == "ECU") {
                set_fi(0);
                FI = get_fi();
            }
            onNoECU(FI);
            return;
        }
        if (typ == 1 && cmd == 1) {
            if (pages.dtc_response) {
                pages.dtc_response(message);
            }
            return;
        }
        if (typ == 1 && cmd == 2) {
            if (pages.live_response) {
                pages.live_response(message);
            }
            return;
        }
    } catch (const std::exception& e) {
        log_line(std::string("[Main] Error in handle_mqtt_data: ") + e.what());
    }
}

void Shell::onNoECU(int ecu_state) {
    ui.btnIndicater->setStyleSheet(ecu_state == 0 ? onECU : NoECU);
}

void Shell::safe_item_click(QListWidgetItem* item) {
    if (ui.sidebar_enabled) {
        handle_list_item_click(item);
    } else {
        log_line("⏳ Sidebar disabled — waiting for first MQTT response.");
    }
}

void Shell::handle_list_item_click(QListWidgetItem* item) {
    // Page callbacks run before the switch, so the page is prepared by the time it is shown. Rows
    // without a case do nothing.
    switch (ui.listWidget->row(item)) {
        case kRowHome:
            if (pages.load_sensors) {
                pages.load_sensors();
            }
            ui.stackedWidget->setCurrentWidget(ui.page_2);
            break;
        case kRowLive:
            if (pages.load_live_sensors) {
                pages.load_live_sensors();
            }
            ui.stackedWidget->setCurrentWidget(ui.page_3);
            break;
        case kRowDtc:
            if (pages.load_dtc_info) {
                pages.load_dtc_info(0);
            }
            ui.stackedWidget->setCurrentWidget(ui.page_4);
            break;
        case kRowInfo:
            publish({{"TYP", 1}, {"CMD", 3}});
            publish({{"TYP", 1}, {"CMD", 7}});
            // Fills the page from the file as it stands now, without waiting for answers to the
            // two requests above.
            loadinfo();
            ui.stackedWidget->setCurrentWidget(ui.page_5);
            break;
        default:
            break;
    }
}

void Shell::safe_setting_click() {
    if (ui.sidebar_enabled) {
        onbtnclicked();
    } else {
        log_line("⚙️ Settings disabled — waiting for ECU connection.");
    }
}

void Shell::onbtnclicked() {
    publish({{"TYP", 1}, {"CMD", 3}});
    ui.stackedWidget->setCurrentWidget(ui.page_7);
    if (pages.validate_login) {
        pages.validate_login(paths.credentials);
    }
}

void Shell::refresh_availability() {
    std::string error;
    auto ecu_info = read_json_file(paths.ecu_info, &error);
    // An unreadable file leaves the live status untouched, but the two calls at the end still run.
    if (!ecu_info || !ecu_info->is_object()) {
        log_line("[Main] Live availability not refreshed: " +
                 (ecu_info ? paths.ecu_info + " is not a JSON object" : error));
    } else {
        std::vector<ojson> values;
        // A missing "LIVE_PIDS" counts as empty, and so does one that is not an object;
        // update_live_status is then called with no values.
        const ojson live_pids = ecu_info->value("LIVE_PIDS", ojson::object());
        if (live_pids.is_object()) {
            for (const auto& [key, value] : live_pids.items()) {
                // Only the values are passed on, in member order: {"a":1,"b":0} gives 1, 0.
                values.push_back(value);
            }
        }
        update_live_status(ui, values);
    }
    update_show_values(paths.config, paths.ecu_info);
    loadinfo();
}

void Shell::onbootup() {
    std::string error;
    auto config = read_json_file(paths.config, &error);
    // The settings table is built before refresh_availability runs. A bad config file skips only
    // the table.
    if (config) {
        load_live_settings(ui, *config);
    } else {
        log_line("[Main] Live settings table not built: " + error);
    }
    refresh_availability();
}

void Shell::onReload() {
    S_show_loading(ui.page_6, ui, "Reloading ...", 5000);
    refresh_availability();
}

void Shell::loadinfo() {
    std::string error;
    auto data = read_json_file(paths.ecu_info, &error);
    // On a read failure the labels keep their earlier text, since fillinfo is not reached.
    if (!data) {
        log_line("[loadinfo] Error: " + error);
        return;
    }
    if (!data->is_object()) {
        log_line("[loadinfo] Error: " + paths.ecu_info + " is not a JSON object");
        return;
    }
    // Without "ECU_INFO" an empty object is passed, which blanks the labels.
    fillinfo(data->value("ECU_INFO", ojson::object()));
}

void Shell::fillinfo(const ojson& info) {
    ui.btnChkupdate->setStyleSheet(btnstyle);
    ui.label_4->setStyleSheet("color: blue;");

    struct Row {
        const char* key;
        QLabel* Ui_Form::*label;
    };
    // Pairs each JSON key with a pointer to a label member of the form. Label numbers do not
    // follow row order: "PROTO" fills label_7 and "BR" fills label_6.
    static constexpr Row kRows[] = {
        {"CVN", &Ui_Form::label},     {"VID", &Ui_Form::label_2},   {"CID", &Ui_Form::label_3},
        {"ECUNM", &Ui_Form::label_5}, {"PROTO", &Ui_Form::label_7}, {"BR", &Ui_Form::label_6},
    };
    try {
        if (!info.is_object()) {
            throw std::runtime_error("\"ECU_INFO\" is not an object");
        }
        for (const Row& row : kRows) {
            auto it = info.find(row.key);
            // A missing key clears its label, so no value from an earlier read remains.
            const std::string value = it == info.end() ? std::string() : label_text(*it);
            log_line(std::string("Setting ") + row.key + " to '" + value + "'");
            (ui.*row.label)->setText(QString::fromStdString(value));
        }
    } catch (const std::exception& e) {
        // An error ends only the label filling; the version below is still shown.
        log_line(std::string("[fillinfo] Error: ") + e.what());
    }

    std::string error;
    auto version = read_json_file(paths.version, &error);
    // Stays "N/A" unless "SVER" is present as text. A missing "SVER" is not logged.
    QString sver = "N/A";
    if (!version) {
        log_line("Error loading version: " + error);
    } else if (!version->is_object()) {
        log_line("Error loading version: " + paths.version + " is not a JSON object");
    } else if (version->contains("SVER")) {
        const ojson& value = (*version)["SVER"];
        if (value.is_string()) {
            sver = QString::fromStdString(value.get<std::string>());
        } else {
            log_line("Error loading version: \"SVER\" is not text");
        }
    }
    ui.label_8->setText(sver);
}

std::optional<int> Shell::_safe_show_dialog(QMessageBox& box) {
    // exec() runs its own event loop, so messages and clicks are still handled while a box is open
    // and can ask for a second one. That request is refused here.
    if (_dialog_active) {
        log_line("[Dialog] Another dialog is already active — skipping.");
        return std::nullopt;
    }
    _dialog_active = true;
    // The destructor clears the flag once exec() has returned, and also if it throws; a flag left
    // set would block all later dialogs.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{_dialog_active};
    return box.exec();
}
