#include "ui/shell/front_end.h"

#include <malloc.h>
#include <QCursor>

#include "ui/base/log.h"
#include "ui/settings/login.h"
#include "ui/settings/settings.h"
#include "ui/update/update_client.h"

namespace {

// Blocks of this size or more are mapped on their own and unmapped when freed. A fixed
// threshold also keeps the allocator from raising it after each large block, which
// would keep every payload the broker hands over (up to the broker's bound, dropped
// here after a look) in the heap after it is freed.
constexpr int kMmapThreshold = 256 * 1024;

QElapsedTimer started_clock() {
    QElapsedTimer clock;
    clock.start();
    return clock;
}

}  // namespace

FrontEnd::FrontEnd(QElapsedTimer since_start) : mqtt_thread(mqtt_bridge) {
    if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1) {
        log_line("[Main] mallopt(M_MMAP_THRESHOLD) failed: large blocks may stay in the heap");
    }
    // Before the layout: the same font and pixel sizes on every platform.
    set_application_font();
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
            return setup_settings_page(ui, station->paths.config, client, station->paths.ecu_info);
        });
    };
    // Check Update and the update service's replies.
    install_update_client(*station, mqtt_thread.client());
    station->finish_start();
}

FrontEndProcess::NoPointer::NoPointer() {
    QApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
}

FrontEndProcess::FrontEndProcess(int& argc, char** argv)
    : since_start(started_clock()), app(argc, argv), front_end(since_start) {}

int FrontEndProcess::run() {
    return QApplication::exec();
}
