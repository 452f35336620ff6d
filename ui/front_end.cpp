#include "front_end.h"

#include "login.h"
#include "settings.h"
#include "update_client.h"

FrontEnd::FrontEnd(QElapsedTimer since_start) : mqtt_thread(mqtt_bridge) {
    register_ui_resources();
    ui.setupUi(&window);
    station = std::make_unique<StationUi>(window, ui, mqtt_thread.client());
    log_first_paint(window, since_start);
    station->boot.prepare_window();
    // Handlers first, so that no early message is lost.
    station->connect_bridge(mqtt_bridge);
    mqtt_thread.start();
    pages = std::make_unique<DiagnosticPages>(ui, mqtt_thread.client(), station->paths);
    pages->install(station->pages);
    // The settings button opens the login page; a login that passes opens the settings.
    station->pages.validate_login = [this](const std::string& log_path) {
        MqttPublisher& client = mqtt_thread.client();
        validateLogin(ui, log_path, client, &window, [this, &client] {
            return setup_settings_page(ui, station->paths.config, client);
        });
    };
    // Check Update and the update service's replies.
    install_update_client(*station, mqtt_thread.client());
    station->finish_start();
}
