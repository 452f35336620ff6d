/*
 * Joins the boot sequence, router, navigation and information page over one window, passes bridge
 * messages to the boot sequence and update replies to their page entry, and logs the time to the
 * first paint.
 */
#include "station_ui.h"

#include <QEvent>
#include <QWidget>
#include <string>

#include "log.h"
#include "mqtt.h"

namespace {

// Logs the first paint of the window it watches, then removes itself.
class FirstPaintLogger : public QObject {
public:
    FirstPaintLogger(QWidget* watched, QElapsedTimer since_start)
        : QObject(watched), since_start_(since_start) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            log_line("[Main] First paint after " + std::to_string(since_start_.elapsed()) + " ms");
            // The filter goes at once because deleteLater waits for the event loop, and deleting
            // the object here would destroy it inside its own handler.
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    QElapsedTimer since_start_;
};

}  // namespace

StationUi::StationUi(QWidget& window_, Ui_Form& ui_, MqttPublisher& client, StationPaths paths_)
    : window(window_),
      ui(ui_),
      paths(std::move(paths_)),
      info(ui, paths.ecu_info, paths.version),
      boot(window, ui, pages, info),
      router(ui, pages, boot),
      nav(ui, pages, client, info, paths) {
    // The router takes boot in its constructor, so the link back from boot can only be set here,
    // once both exist.
    boot.router = [this](const ojson& message) { router.handle_mqtt_data(message); };
}

void StationUi::connect_bridge(MQTTBridge& bridge) {
    QObject::connect(&bridge, &MQTTBridge::ota_received, &boot, [this](const ojson& message) {
        if (pages.on_ota_message) {
            pages.on_ota_message(message);
        }
    });
    QObject::connect(&bridge, &MQTTBridge::message_received, &boot, &BootSequence::on_first_mqtt);
}

void StationUi::finish_start() {
    // Start-up work and the choice of page come before show, so the first frame already has them.
    nav.onbootup();
    nav.connect_buttons();
    nav.show_start_page();
    window.show();
}

void log_first_paint(QWidget& window, QElapsedTimer since_start) {
    new FirstPaintLogger(&window, since_start);
}
