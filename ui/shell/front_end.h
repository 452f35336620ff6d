#pragma once

// Everything the front end runs on, built in start-up order: the window, the broker
// link, the shell and the data pages. main makes one after the application object;
// the end-to-end driver makes the same one.

#include <QApplication>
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

// The whole program as main runs it: the clock of the first-paint line started first,
// then the application object (no pointer drawn: touch screen), then the front end.
// The end-to-end driver runs the same.
class FrontEndProcess {
public:
    // argc must outlive the object, as the application object requires.
    FrontEndProcess(int& argc, char** argv);
    FrontEndProcess(const FrontEndProcess&) = delete;
    FrontEndProcess& operator=(const FrontEndProcess&) = delete;

    // Runs the event loop; its result is the program's exit status.
    int run();

    // Sets the blank override cursor, before any widget is built.
    struct NoPointer {
        NoPointer();
    };

    QElapsedTimer since_start;  // first: it counts from the start of the process
    QApplication app;
    NoPointer no_pointer;
    FrontEnd front_end;
};
