#include "ui/settings/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScroller>
#include <QScrollerProperties>
#include <QStackedWidget>
#include <QStringList>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "common/files.h"
#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/window/loading.h"
#include "ui/window/sidebar.h"
#include "ui/window/styles.h"
#include "ui/window/toggle_button.h"
#include "ui/window/ui_loader_page.h"

namespace {

constexpr int kReshowDelayMs = 100;

// The one settings overlay of the program (GUI thread only).
struct OverlayState {
    QPointer<LoadingWindow> loading_overlay;
    bool loading_active = false;
    QPointer<QTimer> countdown;  // 1 s, repeating
    QPointer<QTimer> auto_hide;  // single shot
    QString message;
    int seconds_left = 0;
};

OverlayState& overlay_state() {
    static OverlayState state;
    return state;
}

// Timers live as long as the application object, found there by their names.
QTimer* ensure_timer(QPointer<QTimer>& slot, bool single_shot, const char* name) {
    if (!slot) {
        slot = new QTimer(QCoreApplication::instance());
        slot->setSingleShot(single_shot);
        slot->setObjectName(QString::fromLatin1(name));
    }
    return slot.data();
}

void remove_overlay(OverlayState& st) {
    if (st.loading_overlay) {
        LoadingWindow* old = st.loading_overlay.data();
        old->hide_page();
        old->detach();
        old->deleteLater();
    }
    st.loading_overlay = nullptr;
}

QString countdown_text(const QString& message, int seconds) {
    return message + QString(" (%1s)").arg(seconds, 2, 10, QChar('0'));
}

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
constexpr int kSaveOverlayMs = 90000;
constexpr int kLiveRowHeight = 40;
constexpr int kLiveSwitchCellHeight = 30;
constexpr int kNameMaxWidth = 360;
constexpr int kMinLiveOn = 1;
constexpr int kMinHomeTicked = 4;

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

template <typename W>
W* cell_child(QTableWidget* table, int row, int column) {
    QWidget* cell = table->cellWidget(row, column);
    if (cell == nullptr) {
        return nullptr;
    }
    if (auto* self = qobject_cast<W*>(cell)) {
        return self;
    }
    return cell->findChild<W*>();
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

// The configuration as an object, or nothing with the reason in error.
std::optional<ojson> read_config_object(const std::string& config_path, std::string& error) {
    auto config = read_json_file(config_path, &error);
    if (!config) {
        return std::nullopt;
    }
    if (!config->is_object()) {
        error = config_path + " is not a JSON object";
        return std::nullopt;
    }
    return config;
}

// The configuration for a table, or nothing (logged) when it cannot be used.
std::optional<ojson> load_config_for_table(const std::string& config_path) {
    std::string error;
    auto config = read_config_object(config_path, error);
    if (!config) {
        log_line("[Error] Failed to load config.json: " + error);
    }
    return config;
}

}  // namespace

void S_show_loading(QWidget* page, Ui_Form& ui, const QString& message, int timeout) {
    OverlayState& st = overlay_state();
    try {
        lock_sidebar(ui);
        try {
            remove_overlay(st);
        } catch (const std::exception& e) {
            log_line(std::string("[SettingsPage] ⚠️ Cleanup of old loader failed: ") +
                     e.what());
        }
        QTimer* countdown = ensure_timer(st.countdown, false, kCountdownTimerName);
        QTimer* auto_hide = ensure_timer(st.auto_hide, true, kAutoHideTimerName);
        countdown->stop();
        auto_hide->stop();
        QObject::disconnect(countdown, nullptr, nullptr, nullptr);
        QObject::disconnect(auto_hide, nullptr, nullptr, nullptr);

        if (page == nullptr) {
            log_line("[SettingsPage] ⚠️ Page invalid (possibly deleted).");
            return;
        }
        auto* overlay =
            new LoadingWindow(kPageOverlayWidth, kPageOverlayHeight, kPageOverlayBackground);
        st.loading_overlay = overlay;
        st.message = message;
        overlay->attach_to(page);
        overlay->set_message(message + " (s)");
        QTimer::singleShot(kReshowDelayMs, countdown, [] {
            OverlayState& s = overlay_state();
            if (s.loading_active && s.loading_overlay) {
                s.loading_overlay->raise();
                s.loading_overlay->show();
            }
        });
        st.loading_active = true;
        page->setEnabled(false);
        log_line("[SettingsPage] 🔄 Loading started: '" + message.toStdString() + "'");

        st.seconds_left = timeout / 1000;
        QObject::connect(countdown, &QTimer::timeout, countdown, [countdown] {
            OverlayState& s = overlay_state();
            --s.seconds_left;
            if (s.seconds_left >= 0 && s.loading_overlay) {
                s.loading_overlay->set_message(countdown_text(s.message, s.seconds_left));
            } else {
                countdown->stop();
            }
        });
        countdown->start(1000);

        if (timeout > 0) {
            QPointer<QWidget> page_ref(page);
            Ui_Form* ui_ref = &ui;
            QObject::connect(auto_hide, &QTimer::timeout, auto_hide, [page_ref, ui_ref] {
                S_hide_loading(page_ref.data(), *ui_ref, true);
            });
            auto_hide->start(timeout);
        }
    } catch (const std::exception& e) {
        log_line(std::string("[SettingsPage] ❌ Failed to start loading: ") + e.what());
    }
}

void S_hide_loading(QWidget* page, Ui_Form& ui, bool from_timer) {
    OverlayState& st = overlay_state();
    unlock_sidebar(ui);
    if (st.auto_hide) {
        st.auto_hide->stop();
    }
    if (st.countdown) {
        st.countdown->stop();
    }
    try {
        remove_overlay(st);
    } catch (const std::exception& e) {
        log_line(std::string("[SettingsPage] ⚠️ Error hiding loader: ") + e.what());
    }
    st.loading_active = false;
    if (page != nullptr) {
        page->setEnabled(true);
    } else {
        log_line("[SettingsPage] ⚠️ Page already deleted or not active.");
    }
    log_line(from_timer ? "[SettingsPage] ⏱ Auto-hidden after timeout."
                        : "[SettingsPage] ✅ Loading animation stopped manually.");
}

LoadingWindow* settings_overlay() {
    return overlay_state().loading_overlay.data();
}

bool settings_overlay_active() {
    return overlay_state().loading_active;
}

std::optional<long long> json_to_int(const ojson& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_unsigned()) {
        return static_cast<long long>(value.get<unsigned long long>());
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        return static_cast<long long>(std::trunc(d));
    }
    if (value.is_string()) {
        bool ok = false;
        long long n = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) {
            return n;
        }
    }
    return std::nullopt;
}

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

std::optional<std::vector<ojson>> read_live_availability(const std::string& ecu_info_path,
                                                         std::string& error) {
    auto ecu_info = read_json_file(ecu_info_path, &error);
    if (!ecu_info) {
        return std::nullopt;
    }
    if (!ecu_info->is_object()) {
        error = ecu_info_path + " is not a JSON object";
        return std::nullopt;
    }
    std::vector<ojson> values;
    const ojson live_pids = ecu_info->value("LIVE_PIDS", ojson::object());
    if (live_pids.is_object()) {
        for (const auto& [key, value] : live_pids.items()) {
            values.push_back(value);
        }
    }
    return values;
}

bool update_show_values(const std::string& config_path, const std::string& ecu_info_path,
                        const std::optional<std::string>& output_path, bool* flags_changed) {
    if (flags_changed != nullptr) {
        *flags_changed = false;
    }
    bool changed = false;
    std::string error;
    auto config = read_json_file(config_path, &error);
    if (!config || !config->is_object()) {
        log_line("[Main] update_show_values: configuration not usable: " +
                 (config ? config_path + " is not a JSON object" : error));
        return false;
    }
    auto ecu_info = read_json_file(ecu_info_path, &error);
    if (!ecu_info || !ecu_info->is_object()) {
        log_line("[Main] update_show_values: ECU information not usable: " +
                 (ecu_info ? ecu_info_path + " is not a JSON object" : error));
        return false;
    }
    const ojson live_pids = ecu_info->value("LIVE_PIDS", ojson::object());
    if (!live_pids.is_object()) {
        log_line("[Main] update_show_values: \"LIVE_PIDS\" is not an object");
        return false;
    }
    if (config->contains("live_page")) {
        ojson& live_page = (*config)["live_page"];
        if (!live_page.is_object()) {
            log_line("[Main] update_show_values: \"live_page\" is not an object");
            return false;
        }
        if (live_page.contains("sensors")) {
            ojson& sensors = live_page["sensors"];
            if (!sensors.is_array()) {
                log_line("[Main] update_show_values: \"live_page\".\"sensors\" is not a list");
                return false;
            }
            for (ojson& entry : sensors) {
                if (!entry.is_object()) {
                    log_line("[Main] update_show_values: a live sensor entry is not an object");
                    return false;
                }
                long long show = 0;
                auto name = entry.find("name");
                if (name != entry.end() && name->is_string() &&
                    live_pids.contains(name->get<std::string>())) {
                    auto value = json_to_int(live_pids.at(name->get<std::string>()));
                    if (!value) {
                        log_line("[Main] update_show_values: availability of " +
                                 name->get<std::string>() + " is not a number");
                        return false;
                    }
                    show = *value;
                }
                auto old = entry.find("show");
                if (old == entry.end() || !old->is_number_integer() ||
                    old->get<long long>() != show) {
                    changed = true;
                }
                entry["show"] = show;
            }
        }
    }
    if (!write_json_file(output_path.value_or(config_path), *config, 4, &error)) {
        log_line("[Main] update_show_values: " + error);
        return false;
    }
    log_line("✅ Updated 'show' values saved.");
    if (flags_changed != nullptr) {
        *flags_changed = changed;
    }
    return true;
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

bool save_all_settings(Ui_Form& ui, const std::string& config_path, MqttPublisher& client) {
    // A missing file counts as empty; one that does not parse is left alone.
    ojson config = ojson::object();
    if (QFileInfo::exists(QString::fromStdString(config_path))) {
        std::string error;
        auto parsed = read_config_object(config_path, error);
        if (!parsed) {
            log_line("[ERROR] Settings not saved, config.json unusable: " + error);
            return false;
        }
        config = std::move(*parsed);
    }
    if (!config.contains("can_port")) {
        config["can_port"] = ojson::object();
    }
    if (!config.contains("show_dtc")) {
        config["show_dtc"] = ojson::object();
    }
    if (!config.contains("live_page")) {
        config["live_page"] = {{"sensors", ojson::array()}};
    }

    try {
        QComboBox* boxes[4] = {};
        bool complete = ui.tblCan->rowCount() >= 4;
        for (int row = 0; row < 4 && complete; ++row) {
            boxes[row] = cell_child<QComboBox>(ui.tblCan, row, 2);
            complete = boxes[row] != nullptr;
        }
        if (complete) {
            ojson can = ojson::object();
            can["padding"] = std::stoi(boxes[0]->currentText().toStdString(), nullptr, 16);
            can["BR"] = std::stoll(boxes[1]->currentText().toStdString());
            can["Can_Type"] = boxes[2]->currentText().toStdString();
            can["Engine_type"] = boxes[3]->currentText().toStdString();
            config["can_port"] = std::move(can);
        }
    } catch (const std::exception& e) {
        log_line(std::string("[ERROR] Saving CAN settings failed: ") + e.what());
    }

    try {
        ojson show_dtc = ojson::object();
        for (int row = 0; row < ui.tblDtc->rowCount(); ++row) {
            const QTableWidgetItem* name = ui.tblDtc->item(row, 1);
            const QCheckBox* tick = cell_child<QCheckBox>(ui.tblDtc, row, 2);
            if (name == nullptr || tick == nullptr) {
                continue;
            }
            const DtcKind* kind = nullptr;
            for (const DtcKind& k : DTC_MAPPING) {
                if (text_of(k.name) == name->text()) {
                    kind = &k;
                }
            }
            if (kind == nullptr) {
                throw std::runtime_error("unknown DTC kind " + name->text().toStdString());
            }
            show_dtc[std::string(kind->key)] = tick->isChecked() ? 1 : 0;
        }
        // A table that was never filled must not wipe the stored kinds.
        if (show_dtc.size() != DTC_MAPPING.size()) {
            throw std::runtime_error("the DTC table does not hold the three kinds");
        }
        config["show_dtc"] = std::move(show_dtc);
    } catch (const std::exception& e) {
        log_line(std::string("[ERROR] Saving DTC settings failed: ") + e.what());
    }

    try {
        ojson& live_page = config["live_page"];
        ojson sensors = live_page.value("sensors", ojson::array());
        if (!sensors.is_array()) {
            throw std::runtime_error("\"live_page\".\"sensors\" is not a list");
        }
        int on_count = 0;
        for (int row = 0; row < ui.tblLive->rowCount(); ++row) {
            if (sensors.size() <= static_cast<size_t>(row)) {
                sensors.push_back(ojson::object());
            }
            const ToggleButton* toggle = cell_child<ToggleButton>(ui.tblLive, row, 3);
            if (toggle == nullptr) {
                continue;
            }
            sensors[static_cast<size_t>(row)]["show"] = toggle->isChecked() ? 1 : 0;
            on_count += toggle->isChecked() ? 1 : 0;
        }
        if (on_count < kMinLiveOn) {
            QMessageBox::warning(
                ui.stackedWidget, "Error In Live Page Settings",
                QString("At least 1 parameter must be ON.\nCurrently ON: %1").arg(on_count));
            return false;
        }
        live_page["sensor_count"] = sensors.size();
        live_page["sensors"] = std::move(sensors);
    } catch (const std::exception& e) {
        log_line(std::string("[ERROR] Saving Live settings failed: ") + e.what());
    }

    try {
        // The make chosen in this save: the ticks are applied to its list by position.
        const ojson& can = config["can_port"];
        const ojson type = can.is_object() ? can.value("Engine_type", ojson()) : ojson();
        if (!type.is_string() || type.get<std::string>().empty()) {
            throw std::runtime_error("\"can_port\" names no vehicle make");
        }
        const std::string make = type.get<std::string>();
        ojson sensors = ojson::array();
        if (config.contains(make)) {
            sensors = config[make].value("sensors", ojson::array());
        }
        if (!sensors.is_array()) {
            throw std::runtime_error("\"" + make + "\".\"sensors\" is not a list");
        }
        int ticked = 0;
        for (int row = 0; row < ui.tblHome->rowCount(); ++row) {
            if (sensors.size() <= static_cast<size_t>(row)) {
                sensors.push_back(ojson::object());
            }
            const QCheckBox* tick = cell_child<QCheckBox>(ui.tblHome, row, 3);
            if (tick == nullptr) {
                continue;
            }
            sensors[static_cast<size_t>(row)]["show"] = tick->isChecked() ? 1 : 0;
            ticked += tick->isChecked() ? 1 : 0;
        }
        if (ticked < kMinHomeTicked) {
            QMessageBox::warning(ui.tblHome->window(), "Error in HomePage Setting",
                                 QString("At least 4 Sensors must be checked.\nCurrently "
                                         "Checked: %1")
                                     .arg(ticked));
            return false;
        }
        ojson& section = config[make];
        section["sensor_count"] = sensors.size();
        section["sensors"] = std::move(sensors);
    } catch (const std::exception& e) {
        log_line(std::string("[ERROR] Saving Home settings failed: ") + e.what());
    }

    std::string error;
    if (!write_json_file(config_path, config, 2, &error)) {
        log_line("[ERROR] Failed to write config.json: " + error);
        return false;
    }
    ojson relays_on = ojson::object();
    for (int relay = 0; relay < 8; ++relay) {
        relays_on["DO" + std::to_string(relay)] = 1;
    }
    const ojson messages[] = {
        {{"TYP", 1}, {"CMD", 10}},
        {{"TYP", 2}, {"CMD", 1}},
        {{"TYP", 2},
         {"CMD", 1},
         {"DATA", {{"method", "status"}, {"params", {{"msgid", "do_val"}, {"DO", relays_on}}}}}},
    };
    for (const ojson& message : messages) {
        if (!publish_json(client, kTopicUiToApp, message)) {
            log_line("[ERROR] Failed to write config.json: publishing " + to_wire(message) +
                     " failed");
            return false;
        }
    }
    S_show_loading(ui.page_6, ui, "Saving Settings…", kSaveOverlayMs);
    log_line("[✅] All settings saved successfully.");
    return true;
}

int remove_stale_config_temporaries(const std::string& config_path) {
    std::string error;
    const int removed = remove_stale_temporaries(config_path, kSharedTempMinAgeS, error);
    if (removed < 0) {
        log_line("[Main] Leftover temporary files of " + config_path + ": " + error);
    } else if (removed > 0) {
        log_line("[Main] Removed " + std::to_string(removed) + " leftover temporary file(s) of " +
                 config_path);
    }
    return removed;
}
