#pragma once

// Live data page (page_3): one tile per live parameter marked shown, refreshed by
// every live message from app.

#include <QFont>
#include <QObject>
#include <map>
#include <string>
#include <utility>

#include "json_text.h"
#include "paths.h"

class MqttPublisher;
class QLabel;
class QWidget;

class DynamicLivePage : public QObject {
    Q_OBJECT
public:
    // Stores its arguments and reads the entries; builds nothing, sends nothing.
    DynamicLivePage(QWidget* page, MqttPublisher& client, std::string config_path = CONFIG_PATH);

    // "live_page"."sensors" of the configuration, or an empty array.
    ojson load_config();
    // Rebuilds the tiles and asks app for live data (twice).
    void load_live_sensors();
    void request_live_data();
    // One message from app; only TYP 1 / CMD 2 is used.
    void on_mqtt_response(const ojson& data);
    static void clear_layout(QWidget* widget);

    // Short key -> (value label, unit) of the tile that shows it.
    std::map<std::string, std::pair<QLabel*, std::string>> param_labels;

private:
    QWidget* page;
    MqttPublisher& client;
    const std::string config_path;
    QFont tile_font;
    ojson sensors = ojson::array();
    ojson live_data = ojson::object();
};
