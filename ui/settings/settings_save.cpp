#include "ui/settings/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <exception>
#include <stdexcept>

#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/window/toggle_button.h"
#include "ui/window/ui_loader_page.h"

namespace {

constexpr int kSaveOverlayMs = 90000;
constexpr int kMinLiveOn = 1;
constexpr int kMinHomeTicked = 4;
constexpr int kRelaysOnAtSave = 8;  // DO0 to DO7

template <typename W>
W* cell_child(QTableWidget* table, int row, int column) {
    QWidget* cell = table->cellWidget(row, column);
    if (cell == nullptr) {
        return nullptr;
    }
    if (auto* self = qobject_cast<W*>(cell)) {
        return self;
    }
    return cell->findChild<W*>();
}

// The configuration the save starts from: a missing file counts as empty; nothing
// (logged) when the file does not parse, so that it is left alone.
std::optional<ojson> config_to_update(const std::string& config_path) {
    ojson config = ojson::object();
    if (QFileInfo::exists(QString::fromStdString(config_path))) {
        std::string error;
        auto parsed = read_json_object(config_path, error);
        if (!parsed) {
            log_line("[ERROR] Settings not saved, config.json unusable: " + error);
            return std::nullopt;
        }
        config = std::move(*parsed);
    }
    if (!config.contains("can_port")) {
        config["can_port"] = ojson::object();
    }
    if (!config.contains("show_dtc")) {
        config["show_dtc"] = ojson::object();
    }
    if (!config.contains("live_page")) {
        config["live_page"] = {{"sensors", ojson::array()}};
    }
    return config;
}

// Each table's part of the save writes its section into config; false when it refuses the
// save (after a warning box), and it throws when the table or the file cannot be used.

// "can_port" from the four drop-down lists; kept as stored when the table is not filled.
bool save_can_table(Ui_Form& ui, ojson& config) {
    QComboBox* boxes[4] = {};
    bool complete = ui.tblCan->rowCount() >= 4;
    for (int row = 0; row < 4 && complete; ++row) {
        boxes[row] = cell_child<QComboBox>(ui.tblCan, row, 2);
        complete = boxes[row] != nullptr;
    }
    if (!complete) {
        return true;
    }
    ojson can = ojson::object();
    can["padding"] = std::stoi(boxes[0]->currentText().toStdString(), nullptr, 16);
    can["BR"] = std::stoll(boxes[1]->currentText().toStdString());
    can["Can_Type"] = boxes[2]->currentText().toStdString();
    can["Engine_type"] = boxes[3]->currentText().toStdString();
    config["can_port"] = std::move(can);
    return true;
}

// "show_dtc" from the tick of each DTC kind, found by the name in its row.
bool save_dtc_table(Ui_Form& ui, ojson& config) {
    ojson show_dtc = ojson::object();
    for (int row = 0; row < ui.tblDtc->rowCount(); ++row) {
        const QTableWidgetItem* name = ui.tblDtc->item(row, 1);
        const QCheckBox* tick = cell_child<QCheckBox>(ui.tblDtc, row, 2);
        if (name == nullptr || tick == nullptr) {
            continue;
        }
        const DtcKind* kind = nullptr;
        for (const DtcKind& k : DTC_MAPPING) {
            if (QString::fromUtf8(k.name.data(), static_cast<qsizetype>(k.name.size())) ==
                name->text()) {
                kind = &k;
            }
        }
        if (kind == nullptr) {
            throw std::runtime_error("unknown DTC kind " + name->text().toStdString());
        }
        show_dtc[std::string(kind->key)] = tick->isChecked() ? 1 : 0;
    }
    // A table that was never filled must not wipe the stored kinds.
    if (show_dtc.size() != DTC_MAPPING.size()) {
        throw std::runtime_error("the DTC table does not hold the three kinds");
    }
    config["show_dtc"] = std::move(show_dtc);
    return true;
}

// "show" of sensors[row] from the switch or tick W in column of each row (an entry is added
// for a row past the list's end); the number of rows that are on.
template <typename W>
int store_show_column(QTableWidget* table, int column, ojson& sensors) {
    int on_count = 0;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (sensors.size() <= static_cast<size_t>(row)) {
            sensors.push_back(ojson::object());
        }
        const W* button = cell_child<W>(table, row, column);
        if (button == nullptr) {
            continue;
        }
        sensors[static_cast<size_t>(row)]["show"] = button->isChecked() ? 1 : 0;
        on_count += button->isChecked() ? 1 : 0;
    }
    return on_count;
}

// "live_page" from the switches; false (after a warning box) when too few are on.
bool save_live_table(Ui_Form& ui, ojson& config) {
    ojson& live_page = config["live_page"];
    ojson sensors = live_page.value("sensors", ojson::array());
    if (!sensors.is_array()) {
        throw std::runtime_error("\"live_page\".\"sensors\" is not a list");
    }
    const int on_count = store_show_column<ToggleButton>(ui.tblLive, 3, sensors);
    if (on_count < kMinLiveOn) {
        QMessageBox::warning(
            ui.stackedWidget, "Error In Live Page Settings",
            QString("At least 1 parameter must be ON.\nCurrently ON: %1").arg(on_count));
        return false;
    }
    live_page["sensor_count"] = sensors.size();
    live_page["sensors"] = std::move(sensors);
    return true;
}

// The sensors of the make chosen in this save from the ticks, by position; false (after a
// warning box) when too few are ticked.
bool save_home_table(Ui_Form& ui, ojson& config) {
    const ojson& can = config["can_port"];
    const ojson type = can.is_object() ? can.value("Engine_type", ojson()) : ojson();
    if (!type.is_string() || type.get<std::string>().empty()) {
        throw std::runtime_error("\"can_port\" names no vehicle make");
    }
    const std::string make = type.get<std::string>();
    ojson sensors = ojson::array();
    if (config.contains(make)) {
        sensors = config[make].value("sensors", ojson::array());
    }
    if (!sensors.is_array()) {
        throw std::runtime_error("\"" + make + "\".\"sensors\" is not a list");
    }
    const int ticked = store_show_column<QCheckBox>(ui.tblHome, 3, sensors);
    if (ticked < kMinHomeTicked) {
        QMessageBox::warning(ui.tblHome->window(), "Error in HomePage Setting",
                             QString("At least 4 Sensors must be checked.\nCurrently "
                                     "Checked: %1")
                                 .arg(ticked));
        return false;
    }
    ojson& section = config[make];
    section["sensor_count"] = sensors.size();
    section["sensors"] = std::move(sensors);
    return true;
}

// The parts in the order they run: the home part reads the make the CAN part chose.
struct TablePart {
    const char* name;
    bool (*save)(Ui_Form& ui, ojson& config);
};
constexpr TablePart kTableParts[] = {
    {"CAN", save_can_table},
    {"DTC", save_dtc_table},
    {"Live", save_live_table},
    {"Home", save_home_table},
};

// Runs one part. A failure inside it is logged and the save goes on without that part;
// false only when the part refuses the save.
bool run_part(const TablePart& part, Ui_Form& ui, ojson& config) {
    try {
        return part.save(ui, config);
    } catch (const std::exception& e) {
        log_line(std::string("[ERROR] Saving ") + part.name + " settings failed: " + e.what());
        return true;
    }
}

// Tells app to reload its configuration and switches relays 0 to 7 on.
bool publish_reload(MqttPublisher& client) {
    ojson relays_on = ojson::object();
    for (int relay = 0; relay < kRelaysOnAtSave; ++relay) {
        relays_on["DO" + std::to_string(relay)] = 1;
    }
    const ojson messages[] = {
        {{"TYP", 1}, {"CMD", 10}},
        {{"TYP", 2}, {"CMD", 1}},
        {{"TYP", 2},
         {"CMD", 1},
         {"DATA", {{"method", "status"}, {"params", {{"msgid", "do_val"}, {"DO", relays_on}}}}}},
    };
    for (const ojson& message : messages) {
        if (!publish_json(client, kTopicUiToApp, message)) {
            log_line("[ERROR] Failed to write config.json: publishing " + to_wire(message) +
                     " failed");
            return false;
        }
    }
    return true;
}

}  // namespace

bool save_all_settings(Ui_Form& ui, const std::string& config_path, MqttPublisher& client) {
    auto config = config_to_update(config_path);
    if (!config) {
        return false;
    }
    for (const TablePart& part : kTableParts) {
        if (!run_part(part, ui, *config)) {
            return false;
        }
    }
    std::string error;
    if (!write_json_file(config_path, *config, 2, &error)) {
        log_line("[ERROR] Failed to write config.json: " + error);
        return false;
    }
    if (!publish_reload(client)) {
        return false;
    }
    S_show_loading(ui.page_6, ui, "Saving Settings…", kSaveOverlayMs);
    log_line("[✅] All settings saved successfully.");
    return true;
}
