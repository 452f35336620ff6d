// The touch front end: builds the window, starts the broker link and runs the
// Qt event loop until the board stops the program.

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QWidget>

#include "mqtt.h"
#include "station_ui.h"
#include "ui_loader_page.h"

int main(int argc, char* argv[]) {
    QElapsedTimer since_start;
    since_start.start();

    QApplication app(argc, argv);
    // Touch screen: no pointer is ever drawn.
    QApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
    MQTTBridge mqtt_bridge;

    register_ui_resources();
    QWidget window;
    Ui_Form ui;
    ui.setupUi(&window);

    MQTTClientThread mqtt_thread(mqtt_bridge);
    StationUi station(window, ui, mqtt_thread.client());
    log_first_paint(window, since_start);
    station.boot.prepare_window();
    station.connect_bridge(mqtt_bridge);
    mqtt_thread.start();
    station.finish_start();
    return app.exec();
}
