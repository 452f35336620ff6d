#pragma once

// Home page (page_2): one tile per visible relay entry of the selected make, each
// with its label, relay number and a switch that sends the whole relay packet.

#include <QFont>
#include <QObject>
#include <map>
#include <string>

#include "json_text.h"

class MqttPublisher;
class QMouseEvent;
class QWidget;
class ToggleButton;

class DynamicSensorLoader : public QObject {
    Q_OBJECT
public:
    // Stores its arguments; builds nothing.
    DynamicSensorLoader(QWidget* page, std::string config_path, MqttPublisher& client);

    // Publishes {"TYP": 1, "CMD": 3} and rebuilds the tiles from the configuration.
    void load_sensors();
    // Press handler of a tile's switch.
    void on_toggle(QMouseEvent* event, const std::string& sensor_key, ToggleButton* toggle_widget);
    // The relay packet for every entry of the last build.
    void publish_states();
    // Empties and detaches a widget's layout (nested layouts included).
    static void clear_layout(QWidget* widget);

    // The relay entries of the last build, in file order.
    const ojson& sensors_config() const { return sensors_config_; }

private:
    QWidget* page;
    const std::string config_path;
    MqttPublisher& client;
    QFont label_font;
    ojson sensors_config_ = ojson::array();
};
