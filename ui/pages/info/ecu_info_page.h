#pragma once

// The ECU information page (page_5): what app last wrote to ecu_info.json and the
// installed software version from version.json. It never waits for app.

#include <string>

#include "common/json_text.h"

class Ui_Form;

class EcuInfoPage {
public:
    EcuInfoPage(Ui_Form& ui, std::string ecu_info_path, std::string version_path);

    // Reads the ECU information file and fills the page with its "ECU_INFO".
    void loadinfo();
    void fillinfo(const ojson& info);

private:
    Ui_Form& ui;
    const std::string ecu_info_path;
    const std::string version_path;
};
