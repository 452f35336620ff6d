/*
 * Fills the ECU information labels and the software version from two JSON files. loadinfo reads
 * the first file and hands its "ECU_INFO" to fillinfo, which writes the labels and then reads the
 * version file itself. If the first file cannot be read or is not an object, loadinfo stops before
 * fillinfo and the page keeps what it showed, version included.
 */
#include "ui/pages/info/ecu_info_page.h"

#include <QLabel>
#include <QPushButton>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ui/base/log.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"

namespace {

// dump() would put quotes around a text, so texts are taken as they are; a number 7 shows as 7.
std::string label_text(const ojson& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

EcuInfoPage::EcuInfoPage(Ui_Form& ui_, std::string ecu_info_path_, std::string version_path_)
    : ui(ui_), ecu_info_path(std::move(ecu_info_path_)), version_path(std::move(version_path_)) {}

void EcuInfoPage::loadinfo() {
    std::string error;
    auto data = read_json_file(ecu_info_path, &error);
    if (!data) {
        log_line("[loadinfo] Error: " + error);
        return;
    }
    if (!data->is_object()) {
        log_line("[loadinfo] Error: " + ecu_info_path + " is not a JSON object");
        return;
    }
    // Without "ECU_INFO" an empty object is passed on, which blanks the labels listed in kRows.
    fillinfo(data->value("ECU_INFO", ojson::object()));
}

void EcuInfoPage::fillinfo(const ojson& info) {
    ui.btnChkupdate->setStyleSheet(btnstyle);
    ui.label_4->setStyleSheet("color: blue;");

    struct Row {
        const char* key;
        QLabel* Ui_Form::*label;
    };
    static constexpr Row kRows[] = {
        {"CVN", &Ui_Form::label},     {"VID", &Ui_Form::label_2},   {"CID", &Ui_Form::label_3},
        {"ECUNM", &Ui_Form::label_5}, {"PROTO", &Ui_Form::label_7}, {"BR", &Ui_Form::label_6},
    };
    // Errors are caught here so that the version below is still shown when the ECU data is
    // unusable.
    try {
        if (!info.is_object()) {
            throw std::runtime_error("\"ECU_INFO\" is not an object");
        }
        for (const Row& row : kRows) {
            auto it = info.find(row.key);
            const std::string value = it == info.end() ? std::string() : label_text(*it);
            log_line(std::string("Setting ") + row.key + " to '" + value + "'");
            (ui.*row.label)->setText(QString::fromStdString(value));
        }
    } catch (const std::exception& e) {
        log_line(std::string("[fillinfo] Error: ") + e.what());
    }

    std::string error;
    auto version = read_json_file(version_path, &error);
    // Stays "N/A" unless the version file yields a text "SVER".
    QString sver = "N/A";
    if (!version) {
        log_line("Error loading version: " + error);
    } else if (!version->is_object()) {
        log_line("Error loading version: " + version_path + " is not a JSON object");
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
