#pragma once

// The three data pages over the window, and the entries of ShellPages that reach them.

#include "ui/base/paths.h"
#include "ui/pages/dtc/dynamic_DTCpage.h"
#include "ui/pages/home/dynamic_sensor_loader.h"
#include "ui/pages/live/dynamic_live.h"

class MqttPublisher;
class Ui_Form;
struct ShellPages;

class DiagnosticPages {
public:
    DiagnosticPages(Ui_Form& ui, MqttPublisher& client, const StationPaths& paths);
    // Fills the page entries of the shell; the pages must outlive it.
    void install(ShellPages& pages);

    DynamicSensorLoader sensor_loader;  // page_2, home
    DynamicDTCPage dtc_loader;          // page_4, DTCs
    DynamicLivePage live_page;          // page_3, live data
};
