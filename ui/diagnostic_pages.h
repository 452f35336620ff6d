#pragma once

// The three data pages over the window, and the entries of ShellPages that reach them.

#include "dynamic_DTCpage.h"
#include "dynamic_live.h"
#include "dynamic_sensor_loader.h"
#include "paths.h"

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
