/*
 * Builds the three data pages on the window's form and plugs them into the shell's callback table,
 * so that navigation and routing reach them through plain function entries.
 */
#include "ui/shell/diagnostic_pages.h"

#include "ui/shell/shell.h"
#include "ui/window/ui_loader_page.h"

DiagnosticPages::DiagnosticPages(Ui_Form& ui, MqttPublisher& client, const StationPaths& paths)
    : sensor_loader(ui.page_2, paths.config, client),
      dtc_loader(ui.page_4, client, ui, paths),
      live_page(ui.page_3, client, paths.config) {}

void DiagnosticPages::install(ShellPages& pages) {
    // The entries capture this, so the object must stay at one address: after a move they would
    // still call the old one.
    pages.load_sensors = [this] { sensor_loader.load_sensors(); };
    pages.load_live_sensors = [this] { live_page.load_live_sensors(); };
    pages.load_dtc_info = [this](int clear) { dtc_loader.load_dtc_info(clear); };
    pages.dtc_response = [this](const ojson& m) { dtc_loader.on_mqtt_response(m); };
    pages.live_response = [this](const ojson& m) { live_page.on_mqtt_response(m); };
    pages.dtc_show_loading = [this](const QString& text) { dtc_loader._show_loading(text); };
}
