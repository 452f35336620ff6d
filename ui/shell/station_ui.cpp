/*
 * Wires the parts of the front end together around one shared ShellPages table, whose entries are
 * looked up when called and so can be filled after construction. Messages from the bridge enter at
 * the boot sequence, whose router entry passes them to Shell and then to Navigation; replies of
 * the update service go straight to on_ota_message. A small event filter logs when the window
 * first paints.
 */
#include "ui/shell/station_ui.h"

#include <QEvent>
#include <QWidget>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/settings/settings.h"

namespace {

// "[Main] First paint at monotonic 12345.678901 s": the absolute CLOCK_MONOTONIC time, so
// that a script which took the same clock before starting the program can count from there.
void log_first_paint_monotonic() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        log_line(std::string("[Main] clock_gettime(CLOCK_MONOTONIC) failed: ") +
                 std::strerror(errno));
        return;
    }
    char text[80];
    // Nanoseconds are cut to microseconds and padded to six digits: 12 s and 5000000 ns print as
    // 12.005000.
    std::snprintf(text, sizeof text, "[Main] First paint at monotonic %lld.%06ld s",
                  static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    log_line(text);
}

// Logs the first paint of the window it watches, then removes itself.
class FirstPaintLogger : public QObject {
public:
    FirstPaintLogger(QWidget* watched, QElapsedTimer since_start)
        : QObject(watched), since_start_(since_start) {
        // The window is also the parent, so it deletes the logger if no paint ever comes.
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            log_first_paint_monotonic();
            log_line("[Main] First paint after " + std::to_string(since_start_.elapsed()) + " ms");
            // deleteLater acts only once control is back in the event loop, so the filter is
            // removed now; otherwise a paint in between would be logged again.
            watched->removeEventFilter(this);
            deleteLater();
        }
        // False lets the event go on to the window, which still has to paint.
        return false;
    }

private:
    QElapsedTimer since_start_;
};

}  // namespace

// Members are initialised in the order the class declares them: paths and pages must stay ahead of
// info, boot, router and nav, which take them here. paths_ is moved from, so the later members use
// paths.
StationUi::StationUi(QWidget& window_, Ui_Form& ui_, MqttPublisher& client, StationPaths paths_)
    : window(window_),
      ui(ui_),
      paths(std::move(paths_)),
      info(ui, paths.ecu_info, paths.version),
      boot(window, ui, pages, info),
      router(ui, pages),
      nav(ui, pages, client, info, paths) {
    boot.router = [this](const ojson& message) {
        router.handle_mqtt_data(message);
        nav.on_app_message(message);
    };
}

void StationUi::connect_bridge(MQTTBridge& bridge) {
    // With boot as the context object the lambda runs in boot's thread, and the connection ends
    // when boot is destroyed.
    QObject::connect(&bridge, &MQTTBridge::ota_received, &boot, [this](const ojson& message) {
        if (pages.on_ota_message) {
            pages.on_ota_message(message);
        }
    });
    QObject::connect(&bridge, &MQTTBridge::message_received, &boot, &BootSequence::on_first_mqtt);
}

void StationUi::finish_start() {
    // Before the first rewrite of config.json: what an interrupted one left goes.
    remove_stale_config_temporaries(paths.config);
    // The flags are refreshed before the buttons are connected, and the window is shown last, with
    // the start page already chosen.
    nav.onbootup();
    nav.connect_buttons();
    nav.show_start_page();
    window.show();
}

void log_first_paint(QWidget& window, QElapsedTimer since_start) {
    new FirstPaintLogger(&window, since_start);
}

std::shared_ptr<UpdateClient> install_update_client(StationUi& station, MqttPublisher& client,
                                                    UpdateTimings timings) {
    auto update = std::make_shared<UpdateClient>(station.window, station.ui, client,
                                                 station.dialogs, timings);
    station.pages.check_for_update = [update] { update->CheckForUpdate(); };
    station.pages.on_ota_message = [update](const ojson& reply) { update->on_ota_message(reply); };
    return update;
}
