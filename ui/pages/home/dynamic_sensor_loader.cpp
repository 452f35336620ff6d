/*
 * Builds a scrolling grid of relay tiles from the JSON configuration and sends the relay states
 * over MQTT. load_sensors reads the entries into sensors_config_, gives new keys a first state in
 * GLOBAL_SENSOR_STATES and adds a tile for each named entry that is not hidden. A press on a
 * tile's switch runs on_toggle, which stores the new state and has publish_states send the whole
 * set. The packet is built from sensors_config_, so it lists no relays until load_sensors has run;
 * the states outlive a rebuild, the tiles do not.
 */
#include "ui/pages/home/dynamic_sensor_loader.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QSizePolicy>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>
#include <utility>

#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/window/styles.h"
#include "ui/window/toggle_button.h"
#include "ui/window/ui_loader_page.h"

namespace {

// The tile label: no panel of its own inside the tile (TILE_STYLE's QFrame rule would
// otherwise also paint the QLabel, which is a QFrame).
constexpr char kTileLabelStyle[] = "background: transparent; border: none; color: black;";

constexpr int kGridColumns = 4;
constexpr int kGridSpacing = 20;
constexpr int kGridMargin = 20;
constexpr int kTileMinWidth = 160;
constexpr int kTileMargin = 10;
constexpr int kTileSpacing = 10;
constexpr int kSwitchWidth = 50;
constexpr int kSwitchHeight = 25;
constexpr int kLabelPointSize = 10;

// How an entry's "show" acts: 0 (or absent) hides the tile and holds the relay off,
// 1 shows it switched on at first sight, any other value shows it switched off.
enum class Show { kHidden, kOn, kShownOff };

// Booleans count as 1 and 0, so true gives kOn and false gives kHidden. Numbers are compared as
// doubles: 1.0 is kOn, while 0.5 or -1 is kShownOff.
Show show_of(const ojson& entry) {
    const auto it = entry.find("show");
    if (it == entry.end() || it->is_null()) {
        return Show::kHidden;
    }
    // The starting 2 stands for a value that is neither number nor boolean, so a text such as "1"
    // ends as kShownOff.
    double value = 2;
    if (it->is_number()) {
        value = it->get<double>();
    } else if (it->is_boolean()) {
        value = it->get<bool>() ? 1 : 0;
    }
    if (value == 0) {
        return Show::kHidden;
    }
    return value == 1 ? Show::kOn : Show::kShownOff;
}

// The entry's "name" when it is an object with a text name; entries without one get
// no tile and send 0.
std::optional<std::string> name_of(const ojson& entry) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const auto it = entry.find("name");
    if (it == entry.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

const SensorMapRow* map_row(std::string_view name) {
    for (const SensorMapRow& row : SENSOR_MAP) {
        if (row.label == name) {
            return &row;
        }
    }
    return nullptr;
}

// Takes every item out of layout: widgets lose their parent and go away at the next
// turn of the event loop, nested layouts are emptied the same way and deleted.
void empty_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* child = item->widget()) {
            child->setParent(nullptr);
            child->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            empty_layout(inner);
        }
        delete item;  // for a nested layout this is the layout itself
    }
}

}  // namespace

// Entries whose names give the same key share one stored state: "Speed" becomes "SPD", and an
// unlisted name "SPD" would meet it there.
std::string sensor_key_of(const std::string& name) {
    const SensorMapRow* row = map_row(name);
    return row ? std::string(row->key) : name;
}

QString shown_label(const QString& name) {
    QString out = name;
    out.replace(QLatin1Char('_'), QLatin1Char(' '));
    // Digits and spaces end a run, so the next letter is a capital again: "CatalystTempB1S2"
    // becomes "Catalysttempb1S2".
    bool in_run = false;
    for (QChar& c : out) {
        if (c.isLetter()) {
            c = in_run ? c.toLower() : c.toUpper();
            in_run = true;
        } else {
            in_run = false;
        }
    }
    return out;
}

DynamicSensorLoader::DynamicSensorLoader(QWidget* page, std::string config_path,
                                         MqttPublisher& client)
    : page(page), config_path(std::move(config_path)), client(client) {
    label_font = page ? page->font() : QFont();
    label_font.setPixelSize(px_of_pt(kLabelPointSize));
    label_font.setBold(true);
}

// Follows "can_port"."Engine_type" to the top-level section of that name and takes its "sensors".
// A missing step gives an empty array without a log line; a step of the wrong type is logged
// through fail. Either way the caller gets an array and can loop over it without checks.
ojson DynamicSensorLoader::read_sensor_entries() const {
    std::string error;
    const std::optional<ojson> config = read_json_file(config_path, &error);
    if (!config) {
        log_line("[DynamicSensorLoader] Failed to load config: " + error);
        return ojson::array();
    }
    auto fail = [this](const std::string& why) {
        log_line("[DynamicSensorLoader] Failed to load config: " + config_path + ": " + why);
        return ojson::array();
    };
    if (!config->is_object()) {
        return fail("not a JSON object");
    }
    const auto can_port = config->find("can_port");
    if (can_port == config->end()) {
        return ojson::array();
    }
    if (!can_port->is_object()) {
        return fail("\"can_port\" is not an object");
    }
    const auto engine_type = can_port->find("Engine_type");
    if (engine_type == can_port->end()) {
        return ojson::array();
    }
    if (!engine_type->is_string()) {
        return fail("\"can_port\".\"Engine_type\" is not a text");
    }
    const std::string make = engine_type->get<std::string>();
    const auto section = config->find(make);
    if (section == config->end()) {
        return ojson::array();
    }
    if (!section->is_object()) {
        return fail("\"" + make + "\" is not an object");
    }
    const auto sensors = section->find("sensors");
    if (sensors == section->end()) {
        return ojson::array();
    }
    if (!sensors->is_array()) {
        return fail("\"" + make + "\".\"sensors\" is not an array");
    }
    return *sensors;
}

void DynamicSensorLoader::clear_layout(QWidget* widget) {
    if (widget == nullptr) {
        return;
    }
    QLayout* layout = widget->layout();
    if (layout == nullptr) {
        return;
    }
    empty_layout(layout);
    // Deleting the layout detaches it from the widget, which can then take a new one.
    delete layout;
}

QWidget* DynamicSensorLoader::make_tile(const QString& label, int index, const std::string& key) {
    auto* tile = new QFrame();
    tile->setFrameShape(QFrame::StyledPanel);
    tile->setMinimumWidth(kTileMinWidth);
    tile->setStyleSheet(TILE_STYLE);

    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(kTileMargin, kTileMargin, kTileMargin, kTileMargin);
    row->setSpacing(kTileSpacing);

    // The label counts relays from 1 while publish_states counts them from 0: the entry at index 0
    // reads DO1 here and is sent as "DO0".
    auto* text = new QLabel(label + QStringLiteral("\n(DO%1)").arg(index + 1), tile);
    text->setFont(label_font);
    text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    text->setWordWrap(true);
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    text->setStyleSheet(kTileLabelStyle);
    row->addWidget(text);
    row->addStretch();

    auto* toggle = new ToggleButton(tile);
    toggle->setFixedSize(kSwitchWidth, kSwitchHeight);
    // load_sensors stores a state for key before it calls make_tile; for an unknown key,
    // operator[] would add one with 0.
    toggle->setChecked(GLOBAL_SENSOR_STATES[key] == 1);
    toggle->start_animation();
    // key is captured by value because the string it refers to ends with its loop turn in
    // load_sensors, before a press can come.
    toggle->set_press_handler(
        [this, key, toggle](QMouseEvent* event) { on_toggle(event, key, toggle); });
    row->addWidget(toggle);
    return tile;
}

void DynamicSensorLoader::load_sensors() {
    const ojson stop = {{"TYP", 1}, {"CMD", 3}};
    if (!publish_json(client, kTopicUiToApp, stop)) {
        log_line("[DynamicSensorLoader] Publish failed: " + to_wire(stop));
    }

    // Filled before the page check, so publish_states has entries to report even when there is no
    // page to build on.
    sensors_config_ = read_sensor_entries();

    if (page == nullptr) {
        log_line("[DynamicSensorLoader] No page to build on");
        return;
    }
    // A widget holds one layout at a time, so the old one has to go before the QVBoxLayout below
    // is installed on page.
    clear_layout(page);

    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget();
    auto* grid = new QGridLayout(content);

    // Counts placed tiles, whereas i is the position in the file. With entry 0 hidden and entry 1
    // shown, the first tile sits in row 0, column 0 and reads DO2.
    int tiles = 0;
    for (std::size_t i = 0; i < sensors_config_.size(); ++i) {
        const ojson& entry = sensors_config_[i];
        const std::optional<std::string> name = name_of(entry);
        if (!name) {
            continue;
        }
        const std::string key = sensor_key_of(*name);
        const Show show = show_of(entry);
        // Only a key not yet known takes its state from "show", so a switch that was pressed keeps
        // its position over a rebuild. A hidden entry with a new key is stored as 0.
        if (GLOBAL_SENSOR_STATES.find(key) == GLOBAL_SENSOR_STATES.end()) {
            GLOBAL_SENSOR_STATES[key] = show == Show::kOn ? 1 : 0;
        }
        if (show == Show::kHidden) {
            continue;
        }
        const QString text = QString::fromStdString(*name);
        const QString label = map_row(*name) ? shown_label(text) : text;
        grid->addWidget(make_tile(label, static_cast<int>(i), key), tiles / kGridColumns,
                        tiles % kGridColumns);
        ++tiles;
    }
    grid->setSpacing(kGridSpacing);
    grid->setContentsMargins(kGridMargin, kGridMargin, kGridMargin, kGridMargin);
    // Equal columns, and tiles at their own height with the free space below the last row.
    for (int column = 0; column < kGridColumns; ++column) {
        grid->setColumnStretch(column, 1);
    }
    // Rounds up to the row after the last used one: 5 tiles fill rows 0 and 1, and (5 + 3) / 4 = 2
    // gets the stretch. No tiles gives row 0.
    grid->setRowStretch((tiles + kGridColumns - 1) / kGridColumns, 1);
    scroll->setWidget(content);

    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    scroll->show();
}

// Flips the switch, then takes the state from it. The state must be in the map before
// publish_states runs, as the packet is read from the map and not from the switches. If publishing
// fails, switch and map keep the new state, and the next press sends it along with the rest.
void DynamicSensorLoader::on_toggle(QMouseEvent* /*event*/, const std::string& sensor_key,
                                    ToggleButton* toggle_widget) {
    if (toggle_widget == nullptr) {
        return;
    }
    toggle_widget->setChecked(!toggle_widget->isChecked());
    const int state = toggle_widget->isChecked() ? 1 : 0;
    GLOBAL_SENSOR_STATES[sensor_key] = state;
    publish_states();
    log_line(sensor_key + " toggled → " + std::to_string(state));
}

// Hidden and nameless entries are sent too, as 0, so a relay's number in the packet matches its
// position in the file.
void DynamicSensorLoader::publish_states() {
    ojson relays = ojson::object();
    for (std::size_t i = 0; i < sensors_config_.size(); ++i) {
        const ojson& entry = sensors_config_[i];
        int state = 0;
        if (const std::optional<std::string> name = name_of(entry)) {
            const std::string key = sensor_key_of(*name);
            if (show_of(entry) == Show::kHidden) {
                // Clears the stored state as well: a relay that a later rebuild makes visible
                // again starts off, even with "show" 1, because load_sensors leaves a known key
                // alone.
                GLOBAL_SENSOR_STATES[key] = 0;
            } else if (const auto it = GLOBAL_SENSOR_STATES.find(key);
                       it != GLOBAL_SENSOR_STATES.end()) {
                state = it->second;
            }
        }
        relays["DO" + std::to_string(i)] = state;
    }
    const ojson packet = {
        {"TYP", 2},
        {"CMD", 1},
        {"DATA",
         {{"method", "status"}, {"params", {{"msgid", "do_val"}, {"DO", std::move(relays)}}}}}};
    const std::string payload = to_wire(packet);
    if (!client.publish(kTopicUiToApp, payload, 0, false)) {
        log_line("[DynamicSensorLoader] Publish failed: " + payload);
        return;
    }
    log_line("[MQTT] Published: " + payload);
}
