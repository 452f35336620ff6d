#include "ui/settings/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScroller>
#include <QScrollerProperties>
#include <QStackedWidget>
#include <QStringList>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <stdexcept>

#include "ui/base/log.h"
#include "ui/window/styles.h"
#include "ui/window/toggle_button.h"
#include "ui/window/ui_loader_page.h"

namespace {

// Drag-to-scroll with momentum on a viewport; metrics not given keep Qt's values.
struct Kinetic {
    qreal deceleration;
    std::optional<qreal> drag_start;
    std::optional<qreal> max_velocity;
    std::optional<qreal> flick_speedup;
};

void kinetic_scrolling(QWidget* viewport, const Kinetic& k) {
    QScroller::grabGesture(viewport, QScroller::LeftMouseButtonGesture);
    QScroller* scroller = QScroller::scroller(viewport);
    QScrollerProperties props = scroller->scrollerProperties();
    props.setScrollMetric(QScrollerProperties::DecelerationFactor, k.deceleration);
    if (k.drag_start) {
        props.setScrollMetric(QScrollerProperties::DragStartDistance, *k.drag_start);
    }
    if (k.max_velocity) {
        props.setScrollMetric(QScrollerProperties::MaximumVelocity, *k.max_velocity);
    }
    if (k.flick_speedup) {
        props.setScrollMetric(QScrollerProperties::AcceleratingFlickSpeedupFactor,
                              *k.flick_speedup);
    }
    scroller->setScrollerProperties(props);
}

QWidget* centred(QWidget* child) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(child);
    return box;
}

constexpr int kTableLoadDelayMs = 50;
constexpr int kLiveRowHeight = 40;
constexpr int kLiveSwitchCellHeight = 30;
constexpr int kNameMaxWidth = 360;

// Column widths (px), chosen so that every header (11 pt bold on the right, 9 pt on the
// left, 4 px padding) and every cell reads whole in the layout's tables at 1024 x 600:
// the right-hand tables have 349 px inside, the live table 361 px beside its scroll bar.
// "Sr. No" needs 60 px everywhere; the live table keeps these widths once opened.
const QStringList kCanHeaders{"Sr. No", "Parameter", "Value"};
constexpr std::array<int, 3> kCanWidths{60, 180, 100};
const QStringList kDtcHeaders{"Sr. No", "DTC Name", "Show DTC"};
constexpr std::array<int, 3> kDtcWidths{60, 180, 100};
const QStringList kLiveHeaders{"Sr. No", "Parameter Name", "Status", "Live Page"};
constexpr std::array<int, 4> kLiveWidths{60, 145, 70, 80};
const QStringList kHomeHeaders{"Sr. No", "Sensor Name", "Digital Output", "Show"};
constexpr std::array<int, 4> kHomeWidths{60, 110, 120, 55};

QString text_of(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

template <std::size_t N>
void set_table_look(const Ui_Form& ui, QTableWidget* table, const QStringList& headers,
                    const std::array<int, N>& widths) {
    table->setColumnCount(static_cast<int>(N));
    table->setHorizontalHeaderLabels(headers);
    // The pages do not inherit the window's family through the styled page stack, and
    // header items never inherit it: both get it here, keeping their sizes and weights.
    const QStringList families = ui.stackedWidget->font().families();
    QFont font = table->font();
    font.setFamilies(families);
    table->setFont(font);
    for (int c = 0; c < table->columnCount(); ++c) {
        if (QTableWidgetItem* item = table->horizontalHeaderItem(c)) {
            QFont header_font = item->font();
            header_font.setFamilies(families);
            item->setFont(header_font);
        }
    }
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStyleSheet(headerColor);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setVisible(false);
    for (std::size_t c = 0; c < N; ++c) {
        table->setColumnWidth(static_cast<int>(c), widths[c]);
    }
}

QTableWidgetItem* centred_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

// The font at the pixel size of point_size (see px_of_pt).
QFont sized(QFont font, int point_size) {
    font.setPixelSize(px_of_pt(point_size));
    return font;
}

// A sensor's name: a wrapping label at the foot of a container without margins.
QWidget* name_cell(const QString& text, const QFont& font) {
    auto* name = new QLabel(text);
    name->setWordWrap(true);
    name->setFont(font);
    name->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    name->setContentsMargins(4, 4, 4, 4);
    name->setMaximumWidth(kNameMaxWidth);
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(name);
    return holder;
}

QWidget* tick_cell(bool ticked, const char* style) {
    auto* tick = new QCheckBox;
    tick->setStyleSheet(style);
    tick->setChecked(ticked);
    return centred(tick);
}

template <std::size_t N>
QComboBox* choice_box(const std::array<std::string_view, N>& options, const QString& selected,
                      const QFont& font) {
    auto* box = new QComboBox;
    box->setFont(font);
    for (std::string_view option : options) {
        box->addItem(text_of(option));
    }
    const int at = box->findText(selected);
    box->setCurrentIndex(at < 0 ? 0 : at);
    return box;
}

// A flag as the programs read it: on only for the number 1.
bool is_one(const ojson& value) {
    return value.is_number() && value.get<double>() == 1.0;
}

// "live_page"."sensors" of a configuration; empty when absent.
ojson live_sensors(const ojson& config_data) {
    ojson sensors = ojson::array();
    if (config_data.is_object() && config_data.contains("live_page")) {
        sensors = config_data.at("live_page").value("sensors", ojson::array());
    }
    if (!sensors.is_array()) {
        throw std::runtime_error("\"live_page\".\"sensors\" is not a list");
    }
    return sensors;
}

// The configuration for a table, or nothing (logged) when it cannot be used.
std::optional<ojson> load_config_for_table(const std::string& config_path) {
    std::string error;
    auto config = read_json_object(config_path, error);
    if (!config) {
        log_line("[Error] Failed to load config.json: " + error);
    }
    return config;
}

}  // namespace

void load_live_settings(Ui_Form& ui, const ojson& config_data) {
    try {
        const ojson sensors = live_sensors(config_data);
        QTableWidget* table = ui.tblLive;
        table->clearContents();
        set_table_look(ui, table, kLiveHeaders, kLiveWidths);
        table->setRowCount(static_cast<int>(sensors.size()));
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->setWordWrap(true);
        const QFont font = sized(table->font(), 9);
        table->setFont(font);

        for (int row = 0; row < static_cast<int>(sensors.size()); ++row) {
            const ojson& entry = sensors[static_cast<size_t>(row)];
            table->setItem(row, 0, centred_item(QString::number(row + 1)));
            std::string fname;
            if (entry.is_object() && entry.contains("fname") && entry["fname"].is_string()) {
                fname = entry["fname"].get<std::string>();
            }
            QWidget* holder = name_cell(QString::fromStdString(fname), font);
            holder->setMinimumHeight(0);
            holder->setMaximumHeight(kLiveRowHeight);
            table->setCellWidget(row, 1, holder);
            table->setItem(row, 2, centred_item("NA"));
            table->setCellWidget(row, 3, centred(new ToggleButton));
        }
        table->resizeRowsToContents();
        table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        kinetic_scrolling(table->viewport(), {0.05, 0.04, 0.18, std::nullopt});
    } catch (const std::exception& e) {
        log_line(std::string("[Error] load_live_settings: ") + e.what());
    }
}

void update_live_status(Ui_Form& ui, const std::vector<ojson>& status_list) {
    QTableWidget* table = ui.tblLive;
    const int rows = table->rowCount();
    for (int row = 0; row < rows && row < static_cast<int>(status_list.size()); ++row) {
        const bool available = json_to_int(status_list[static_cast<size_t>(row)]).value_or(0) == 1;
        QTableWidgetItem* status = table->item(row, 2);
        if (status == nullptr) {
            status = new QTableWidgetItem;
            status->setTextAlignment(Qt::AlignCenter);
            table->setItem(row, 2, status);
        }
        status->setText(available ? "Available" : "NA");
        QWidget* cell = table->cellWidget(row, 3);
        ToggleButton* toggle = cell ? cell->findChild<ToggleButton*>() : nullptr;
        if (toggle == nullptr) {
            continue;
        }
        if (available) {
            toggle->setEnabled(true);
            toggle->setChecked(true);
        } else {
            toggle->setChecked(false);
            toggle->setEnabled(false);
        }
    }
}

void load_can_settings(Ui_Form& ui, const std::string& config_path) {
    if (!QFileInfo::exists(QString::fromStdString(config_path))) {
        log_line("[Error] config.json not found.");
        return;
    }
    const auto config = load_config_for_table(config_path);
    if (!config) {
        return;
    }
    ojson can = config->value("can_port", ojson::object());
    if (!can.is_object()) {
        can = ojson::object();
    }
    // A value of the wrong type is not listed, like an unknown one: the first choice shows.
    const ojson padding = can.value("padding", ojson(0));
    const ojson bit_rate = can.value("BR", ojson(500000));
    const ojson can_type = can.value("Can_Type", ojson(""));
    const ojson make = can.value("Engine_type", ojson(""));
    const QString selected[] = {
        padding.is_number_integer()
            ? "0x" + QString("%1").arg(padding.get<long long>(), 2, 16, QChar('0')).toUpper()
            : QString(),
        bit_rate.is_number_integer() ? QString::number(bit_rate.get<long long>()) : QString(),
        can_type.is_string() ? QString::fromStdString(can_type.get<std::string>()) : QString(),
        make.is_string() ? QString::fromStdString(make.get<std::string>()) : QString(),
    };
    const char* parameters[] = {"Padding value", "Baud rate", "CAN Type", "Engine Type"};

    QTableWidget* table = ui.tblCan;
    table->clearContents();
    set_table_look(ui, table, kCanHeaders, kCanWidths);
    table->setRowCount(4);
    const QFont font = sized(table->font(), 10);
    QComboBox* boxes[] = {
        choice_box(PADDING_OPTIONS, selected[0], font),
        choice_box(BAUDRATE_OPTIONS, selected[1], font),
        choice_box(CAN_TYPE, selected[2], font),
        choice_box(ENGINE_TYPE, selected[3], font),
    };
    for (int row = 0; row < 4; ++row) {
        table->setItem(row, 0, centred_item(QString::number(row + 1)));
        auto* parameter = new QTableWidgetItem(parameters[row]);
        parameter->setFont(font);
        table->setItem(row, 1, parameter);
        table->setCellWidget(row, 2, boxes[row]);
    }
}

void load_dtc_settings(Ui_Form& ui, const std::string& config_path) {
    const auto config = load_config_for_table(config_path);
    if (!config) {
        return;
    }
    ojson show_dtc = config->value("show_dtc", ojson::object());
    if (!show_dtc.is_object()) {
        show_dtc = ojson::object();
    }
    QTableWidget* table = ui.tblDtc;
    table->clearContents();
    set_table_look(ui, table, kDtcHeaders, kDtcWidths);
    table->setRowCount(static_cast<int>(DTC_MAPPING.size()));
    for (int row = 0; row < static_cast<int>(DTC_MAPPING.size()); ++row) {
        const DtcKind& kind = DTC_MAPPING[static_cast<size_t>(row)];
        const std::string key(kind.key);
        const bool ticked = !show_dtc.contains(key) || is_one(show_dtc[key]);
        table->setItem(row, 0, centred_item(QString::number(row + 1)));
        table->setItem(row, 1, new QTableWidgetItem(text_of(kind.name)));
        table->setCellWidget(row, 2, tick_cell(ticked, DTC_TICK_QSS));
    }
    table->resizeRowsToContents();
}

void Rload_live_settings(Ui_Form& ui, const ojson& config_data) {
    try {
        const ojson sensors = live_sensors(config_data);
        QTableWidget* table = ui.tblLive;
        const int rows = table->rowCount();
        for (int row = 0; row < rows; ++row) {
            table->removeCellWidget(row, 3);
        }
        for (int row = 0; row < rows && row < static_cast<int>(sensors.size()); ++row) {
            const ojson& entry = sensors[static_cast<size_t>(row)];
            const QTableWidgetItem* status = table->item(row, 2);
            const bool available = status != nullptr && status->text() == "Available";
            const bool shown = entry.is_object() && entry.contains("show") &&
                               json_to_int(entry["show"]).value_or(0) != 0;
            auto* toggle = new ToggleButton;
            // A parameter the ECU does not offer stays off whatever the file says: the save
            // counts only switches that can be used.
            toggle->setChecked(available && shown);
            toggle->setEnabled(available);
            QWidget* holder = centred(toggle);
            holder->setFixedHeight(kLiveSwitchCellHeight);
            table->setCellWidget(row, 3, holder);
        }
        table->setWordWrap(false);
        table->resizeRowsToContents();
        for (int row = 0; row < rows; ++row) {
            table->setRowHeight(row, kLiveRowHeight);
        }
        set_table_look(ui, table, kLiveHeaders, kLiveWidths);
    } catch (const std::exception& e) {
        log_line(std::string("[Error] Rload_live_settings: ") + e.what());
    }
}

void load_home_settings(Ui_Form& ui, const ojson& config_data) {
    try {
        std::string make;
        if (config_data.is_object() && config_data.contains("can_port") &&
            config_data.at("can_port").is_object()) {
            const ojson type = config_data.at("can_port").value("Engine_type", ojson(""));
            if (type.is_string()) {
                make = type.get<std::string>();
            }
        }
        ojson sensors = ojson::array();
        if (!make.empty() && config_data.contains(make)) {
            sensors = config_data.at(make).value("sensors", ojson::array());
        }
        if (!sensors.is_array()) {
            throw std::runtime_error("\"" + make + "\".\"sensors\" is not a list");
        }
        QTableWidget* table = ui.tblHome;
        table->clearContents();
        set_table_look(ui, table, kHomeHeaders, kHomeWidths);
        table->setRowCount(static_cast<int>(sensors.size()));
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->setWordWrap(true);
        const QFont font = sized(table->font(), 10);
        table->setFont(font);
        for (int row = 0; row < static_cast<int>(sensors.size()); ++row) {
            const ojson& entry = sensors[static_cast<size_t>(row)];
            QString id = QString::number(row + 1);
            QString name;
            bool ticked = false;
            if (entry.is_object()) {
                if (entry.contains("id") && entry["id"].is_number_integer()) {
                    id = QString::number(entry["id"].get<long long>());
                } else if (entry.contains("id") && entry["id"].is_string()) {
                    id = QString::fromStdString(entry["id"].get<std::string>());
                }
                if (entry.contains("name") && entry["name"].is_string()) {
                    name = QString::fromStdString(entry["name"].get<std::string>());
                }
                ticked = entry.contains("show") && is_one(entry["show"]);
            }
            table->setItem(row, 0, centred_item(id));
            table->setCellWidget(row, 1, name_cell(name, font));
            table->setItem(row, 2, centred_item("DO" + QString::number(row + 1)));
            table->setCellWidget(row, 3, tick_cell(ticked, HOME_TICK_QSS));
        }
        table->resizeRowsToContents();
        kinetic_scrolling(table->viewport(), {0.2, 0.001, std::nullopt, std::nullopt});
        log_line("[Home Settings] Table loaded successfully.");
    } catch (const std::exception& e) {
        log_line(std::string("[Error] load_home_settings: ") + e.what());
    }
}

bool setup_settings_page(Ui_Form& ui, const std::string& config_path, MqttPublisher& client,
                         const std::string& ecu_info_path) {
    const auto config = load_config_for_table(config_path);
    if (!config) {
        return false;
    }
    ui.listWidget->setStyleSheet(DEFAULT_SIDEBAR_QSS);
    ui.listWidget->clearSelection();

    // Timers of one interval fire in the order they were started.
    QObject* context = ui.page_6;
    Ui_Form* form = &ui;
    QTimer::singleShot(kTableLoadDelayMs, context,
                       [form, config_path] { load_can_settings(*form, config_path); });
    QTimer::singleShot(kTableLoadDelayMs, context,
                       [form, config_path] { load_dtc_settings(*form, config_path); });
    // The availability app saved last, then the switches: only an available row can be on.
    QTimer::singleShot(kTableLoadDelayMs, context, [form, data = *config, ecu_info_path] {
        std::string error;
        if (auto values = read_live_availability(ecu_info_path, error)) {
            update_live_status(*form, *values);
        } else {
            log_line("[SettingsPage] Live availability not refreshed: " + error);
        }
        Rload_live_settings(*form, data);
    });
    QTimer::singleShot(kTableLoadDelayMs, context,
                       [form, data = *config] { load_home_settings(*form, data); });

    if (!ui._save_connected) {
        MqttPublisher* publisher = &client;
        QObject::connect(
            ui.btnSave, &QPushButton::released, ui.btnSave,
            [form, config_path, publisher] { save_all_settings(*form, config_path, *publisher); });
        ui._save_connected = true;
    }
    kinetic_scrolling(ui.scrollArea->viewport(), {0.05, std::nullopt, 0.6, 1.2});
    return true;
}
