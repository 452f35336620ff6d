#include "ui/pages/live/dynamic_live.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QLayoutItem>
#include <QResizeEvent>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"

namespace {

constexpr int kColumns = 4;
constexpr int kGridSpacing = 20;
constexpr int kGridMargin = 20;
constexpr int kTileMinWidth = 150;
constexpr int kTileMinHeight = 100;
// app asks the ECU for the first 16 shown entries only; a tile beyond them would never
// get a value, so the page shows the same 16.
constexpr int kMaxLiveTiles = 16;
// app needs the GUI thread to pause after each request (see request_live_data).
constexpr std::chrono::milliseconds kRequestPause{100};

// The tile style would otherwise cascade onto the labels (QLabel is a QFrame) and
// draw a gradient box with a border around each text inside the tile.
constexpr char kNameLabelStyle[] = "QLabel { color: blue; background: transparent; border: none; }";
constexpr char kValueLabelStyle[] =
    "QLabel { color: black; font-size: 18px; background: transparent; border: none; }";

// Holds a value label outside any layout, at a fixed height. A label whose text
// changes asks its parent to lay out again; with this holder as the parent, that
// request ends here, so a live message repaints the label and relayouts nothing.
class ValueSlot : public QWidget {
public:
    ValueSlot(QWidget* parent, QLabel* label) : QWidget(parent), label_(label) {
        label_->setParent(this);
        label_->ensurePolished();
        hint_ = label_->sizeHint();
        setFixedHeight(hint_.height());
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return hint_; }
    QSize minimumSizeHint() const override { return hint_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        label_->setGeometry(rect());
        QWidget::resizeEvent(event);
    }

private:
    QLabel* label_;
    QSize hint_;
};

// A string member of an entry, or fallback when it is absent or not a string.
std::string text_member(const ojson& entry, const char* key, const char* fallback) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) {
        return fallback;
    }
    return it->get<std::string>();
}

bool is_shown(const ojson& entry) {
    const auto it = entry.find("show");
    return it != entry.end() && it->is_number() && *it == 1;
}

// Shortest decimal text that reads back as the same double, in fixed notation
// and always with a fractional part.
std::string number_text(double value) {
    if (!std::isfinite(value)) {
        return "--";
    }
    // The longest fixed form of a finite double (the smallest subnormal) is 327 characters.
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) {
        return "--";
    }
    std::string text(buf, end);
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

void empty_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->setParent(nullptr);
            delete widget;
        } else if (QLayout* nested = item->layout()) {
            // Its widgets belong to the same parent widget; empty it the same way.
            empty_layout(nested);
        }
        delete item;
    }
}

}  // namespace

DynamicLivePage::DynamicLivePage(QWidget* page, MqttPublisher& client, std::string config_path)
    : page(page), client(client), config_path(std::move(config_path)) {
    tile_font.setPixelSize(px_of_pt(12));
    tile_font.setBold(true);
    sensors = load_config();
}

ojson DynamicLivePage::load_config() {
    try {
        std::string error;
        const std::optional<ojson> config = read_json_file(config_path, &error);
        if (!config) {
            throw std::runtime_error(error);
        }
        if (!config->is_object() || !config->contains("live_page") ||
            !config->at("live_page").is_object() || !config->at("live_page").contains("sensors")) {
            throw std::runtime_error("no \"live_page\".\"sensors\" in " + config_path);
        }
        const ojson& list = config->at("live_page").at("sensors");
        if (!list.is_array()) {
            throw std::runtime_error("\"live_page\".\"sensors\" is not a list");
        }
        return list;
    } catch (const std::exception& e) {
        log_line(std::string("[DynamicLivePage] Failed to load config.json: ") + e.what());
        return ojson::array();
    }
}

void DynamicLivePage::request_live_data() {
    if (publish_json(client, kTopicUiToApp, ojson{{"TYP", 1}, {"CMD", 2}})) {
        log_line("[DynamicLivePage] Sent live data request");
    } else {
        log_line("[DynamicLivePage] Live data request not sent");
    }
    std::this_thread::sleep_for(kRequestPause);
}

void DynamicLivePage::clear_layout(QWidget* widget) {
    QLayout* layout = widget->layout();
    if (layout == nullptr) {
        return;
    }
    empty_layout(layout);
    // Deleting the layout detaches it, so the widget can take a new one at once.
    delete layout;
}

QWidget* DynamicLivePage::make_tile(QWidget* parent, const std::string& display_name,
                                    const std::string& unit, QLabel** value_label) {
    // Built inside its parent, so the value label's height is measured with every
    // style sheet that applies to it.
    auto* tile = new QFrame(parent);
    tile->setObjectName(kLiveTileName);
    tile->setFrameShape(QFrame::StyledPanel);
    tile->setMinimumSize(kTileMinWidth, kTileMinHeight);
    tile->setStyleSheet(TILE_STYLE);
    auto* box = new QVBoxLayout(tile);

    auto* name_label = new QLabel(QString::fromStdString(display_name), tile);
    name_label->setObjectName(kLiveNameLabelName);
    name_label->setFont(tile_font);
    name_label->setAlignment(Qt::AlignCenter);
    name_label->setWordWrap(true);
    name_label->setStyleSheet(kNameLabelStyle);
    box->addWidget(name_label);

    auto* value = new QLabel(QString::fromStdString("-- " + unit));
    value->setObjectName(kLiveValueLabelName);
    value->setFont(tile_font);
    value->setAlignment(Qt::AlignCenter);
    value->setStyleSheet(kValueLabelStyle);
    box->addWidget(new ValueSlot(tile, value));

    *value_label = value;
    return tile;
}

void DynamicLivePage::load_live_sensors() {
    sensors = load_config();
    param_labels.clear();
    request_live_data();
    clear_layout(page);

    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(kLiveScrollName);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFrameShadow(QFrame::Plain);
    auto* content = new QWidget();
    content->setObjectName(kLiveContentName);
    auto* grid = new QGridLayout(content);
    scroll->setWidget(content);

    int index = 0;
    int left_out = 0;
    for (const ojson& entry : sensors) {
        if (!entry.is_object() || !is_shown(entry)) {
            continue;
        }
        if (index == kMaxLiveTiles) {
            ++left_out;
            continue;
        }
        const std::string name = text_member(entry, "name", "UNKNOWN");
        const std::string unit = text_member(entry, "unit", "");
        QLabel* value_label = nullptr;
        QWidget* tile =
            make_tile(content, text_member(entry, "fname", "UNKNOWN"), unit, &value_label);
        // A later tile of the same name takes over the record: only it is updated.
        param_labels[name] = {value_label, unit};
        grid->addWidget(tile, index / kColumns, index % kColumns);
        ++index;
    }
    if (left_out > 0) {
        log_line("[DynamicLivePage] " + std::to_string(left_out) +
                 " shown parameters beyond the first " + std::to_string(kMaxLiveTiles) +
                 " left out: app requests only those");
    }
    grid->setSpacing(kGridSpacing);
    grid->setContentsMargins(kGridMargin, kGridMargin, kGridMargin, kGridMargin);

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    request_live_data();
}

std::string DynamicLivePage::value_text(const ojson& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number()) {
        return number_text(value.get<double>());
    }
    return "--";
}

void DynamicLivePage::on_mqtt_response(const ojson& data) {
    try {
        if (!data.is_object()) {
            return;
        }
        const auto typ = data.find("TYP");
        const auto cmd = data.find("CMD");
        if (typ == data.end() || cmd == data.end() || !typ->is_number() || !cmd->is_number() ||
            *typ != 1 || *cmd != 2) {
            return;
        }
        const auto payload = data.find("DATA");
        if (payload != data.end() && !payload->is_object()) {
            throw std::runtime_error("\"DATA\" is not an object");
        }
        live_data = payload == data.end() ? ojson::object() : *payload;

        // Runs for every streamed message: a label is touched only when its text
        // changes, and the value labels sit outside the layouts (ValueSlot).
        for (const auto& [name, record] : param_labels) {
            const auto& [label, unit] = record;
            const auto it = live_data.find(name);
            const std::string text = (it == live_data.end() ? "--" : value_text(*it)) + " " + unit;
            const QString shown = QString::fromStdString(text);
            if (label->text() != shown) {
                label->setText(shown);
            }
        }
        log_line("[DynamicLivePage] Live data updated from broker");
    } catch (const std::exception& e) {
        log_line(std::string("[DynamicLivePage] Failed to process live data: ") + e.what());
    }
}
