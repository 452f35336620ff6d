#pragma once

// Live data page (page_3): one tile per live parameter marked shown, refreshed by
// every live message from app.

#include <QFont>
#include <QObject>
#include <map>
#include <string>
#include <utility>

#include "common/json_text.h"
#include "ui/base/paths.h"

class MqttPublisher;
class QLabel;
class QWidget;

// Object names of the page's widgets, so tests and style rules can find them.
inline constexpr char kLiveScrollName[] = "live_scroll";
inline constexpr char kLiveContentName[] = "live_content";
inline constexpr char kLiveTileName[] = "live_tile";
inline constexpr char kLiveNameLabelName[] = "live_name";
inline constexpr char kLiveValueLabelName[] = "live_value";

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

    // The text a payload value shows before its unit: a number in its shortest
    // round-trip decimal form with a fractional part ("850.0", "12.25"), a string as
    // it is, anything else (bool, null, object, array, a non-finite number) as "--".
    static std::string value_text(const ojson& value);

    // Short key -> (value label, unit) of the tile that shows it.
    std::map<std::string, std::pair<QLabel*, std::string>> param_labels;

private:
    QWidget* make_tile(QWidget* parent, const std::string& display_name, const std::string& unit,
                       QLabel** value_label);

    QWidget* page;
    MqttPublisher& client;
    const std::string config_path;
    QFont tile_font;
    ojson sensors = ojson::array();
    ojson live_data = ojson::object();
};
