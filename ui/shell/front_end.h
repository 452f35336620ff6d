#pragma once

// Everything the front end runs on, built in start-up order: the window, the broker
// link, the shell and the data pages. main makes one after the application object;
// the end-to-end driver makes the same one.

#include <QElapsedTimer>
#include <QWidget>
#include <memory>

#include "ui/net/mqtt.h"
#include "ui/shell/diagnostic_pages.h"
#include "ui/shell/station_ui.h"
#include "ui/window/ui_loader_page.h"

class FrontEnd {
public:
    // since_start: running since the process began, for the first-paint log line.
    explicit FrontEnd(QElapsedTimer since_start);
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    MQTTBridge mqtt_bridge;
    QWidget window;
    Ui_Form ui;
    MQTTClientThread mqtt_thread;
    std::unique_ptr<StationUi> station;
    std::unique_ptr<DiagnosticPages> pages;
};
