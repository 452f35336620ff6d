#pragma once

// Home page (page_2): one tile per visible relay entry of the selected make, each
// with its label, relay number and a switch that sends the whole relay packet.

#include <QFont>
#include <QObject>
#include <QString>
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "common/json_text.h"

class MqttPublisher;
class QMouseEvent;
class QWidget;
class ToggleButton;

// One row of the sensor label table: the label a relay entry names in config.json and the
// short key of the PID catalogue it stands for.
struct SensorMapRow {
    std::string_view label;
    std::string_view key;
};

// The 56 sensor labels with their short keys, in catalogue order.
inline constexpr std::array<SensorMapRow, 56> SENSOR_MAP{{
    {"Engine Load", "ENGLD"},
    {"Coolant Temp", "COLTMP"},
    {"Fuel Pressure", "FULPRS"},
    {"Intake Pressure", "INTPRS"},
    {"Engine Rpm", "ENGRPM"},
    {"Speed", "SPD"},
    {"Timing Advance", "TMADV"},
    {"Intake Temp", "INTTMP"},
    {"MassAir FlowRate", "MSFLRT"},
    {"Throttle Pos", "THRTPS"},
    {"FuelRail Press", "FULRPRS"},
    {"FuelLevel", "FLLVL"},
    {"Throttle PosB", "THRPSB"},
    {"CtrlModule Volt", "CNTMDVOL"},
    {"Ambient Temp", "AMBTMP"},
    {"Oxygen Sensor1", "O2S1"},
    {"Oxygen Sensor2", "O2S2"},
    {"Oxygen Sensor3", "O2S3"},
    {"Oxygen Sensor4", "O2S4"},
    {"Oxygen Sensor5", "O2S5"},
    {"Oxygen Sensor6", "O2S6"},
    {"OxygenSensor7", "O2S7"},
    {"Oxygen Sensor8", "O2S8"},
    {"FuelRail PressureDiesel", "FRLDSL"},
    {"CommandedEgr", "CMDEGR"},
    {"Egr Error", "EGRE"},
    {"EvapPurge", "EVAPPRG"},
    {"Warmups SinceClear", "WRMUPC"},
    {"Distance SinceClear", "DISCLR"},
    {"Catalyst TempB1S1", "CTB1S1"},
    {"Catalyst TempB2S1", "CTB2S1"},
    {"CatalystTempB1S2", "CTB1S2"},
    {"Catalyst TempB2S2", "CTB2S2"},
    {"LambdaEquivRatio", "LMBRAT"},
    {"Relative Throttle", "RELTHR"},
    {"AbsThrottle PosB", "THRPSB2"},
    {"AbsThrottle PosC", "THRPSC"},
    {"AbsThrottle PosD", "THRPSD"},
    {"AbsThrottle PosE", "THRPSE"},
    {"AbsThrottle PosF", "THRPSF"},
    {"Commanded Throttle", "CMDTHR"},
    {"TimeWithMilOn", "TMIL"},
    {"TimeSinceCodesCleared", "TCLR"},
    {"StftBank1", "STFT1"},
    {"LtftBank1", "LTFT1"},
    {"StftBank2", "STFT2"},
    {"LtftBank2", "LTFT2"},
    {"DistanceWithMil", "DISMIL"},
    {"EvapPressure", "EVPPRS"},
    {"AbsoluteLoad", "ABSLOD"},
    {"EngineOilTemp", "OILTEMP"},
    {"FuelInjectTiming", "INJTIM"},
    {"EngineFuelRate", "FULRAT"},
    {"DriverDemandTorque", "DDTORQ"},
    {"ActualEngineTorque", "ACTTORQ"},
    {"ReferenceEngineTorque", "REFTORQ"},
}};

// The sensor key of a relay entry's name: the short key of a listed label, else the name.
std::string sensor_key_of(const std::string& name);
// A listed label as a tile shows it: "_" becomes a space, then every run of letters is
// title-cased ("Catalyst TempB1S1" -> "Catalyst Tempb1S1").
QString shown_label(const QString& name);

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

    // Relay state per sensor key (1 on, 0 off). The home page owns it and lives as long
    // as the window, so it holds for the whole run and survives every rebuild. A key gets
    // its first value when a build first meets it; later only the switches and the relay
    // packet change it.
    std::map<std::string, int> GLOBAL_SENSOR_STATES;

private:
    // The "sensors" array of the configured make; empty (and logged) when the file
    // cannot be read.
    ojson read_sensor_entries() const;
    // One tile for entry i: label, relay number and switch.
    QWidget* make_tile(const QString& label, int index, const std::string& key);

    QWidget* page;
    const std::string config_path;
    MqttPublisher& client;
    QFont label_font;
    ojson sensors_config_ = ojson::array();
};
