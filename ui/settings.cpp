/*
 * Runs the settings page's busy overlay, fills and refreshes the live sensor table and stores
 * sensor availability in the configuration file. S_show_loading and S_hide_loading share one
 * OverlayState: showing first takes down the previous overlay and its timers, then locks the
 * sidebar and disables the page, and hiding undoes this, whether called directly or by the
 * auto-hide timer. load_live_settings lays out the rows that update_live_status later addresses by
 * position and column, so the table has to be built first. Availability is read through
 * json_to_int both for the table and for the file.
 */
#include "settings.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScroller>
#include <QScrollerProperties>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <exception>

#include "loading.h"
#include "log.h"
#include "sidebar.h"
#include "styles.h"
#include "toggle_button.h"
#include "ui_loader_page.h"

namespace {

constexpr int kReshowDelayMs = 100;

// The one settings overlay of the program (GUI thread only).
struct OverlayState {
    // QPointer turns null when the window is destroyed elsewhere, so code that runs later can test
    // it before use.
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
    // The slot is also empty again once the application object has deleted its children, and a new
    // timer is then made.
    if (!slot) {
        slot = new QTimer(QCoreApplication::instance());
        slot->setSingleShot(single_shot);
        slot->setObjectName(QString::fromLatin1(name));
    }
    return slot.data();
}

// Takes down the current overlay, if there is one, and always leaves the pointer empty.
void remove_overlay(OverlayState& st) {
    if (st.loading_overlay) {
        LoadingWindow* old = st.loading_overlay.data();
        old->hide_page();
        old->detach();
        // Deletion waits until control is back in the event loop, so handlers still running on the
        // window can finish.
        old->deleteLater();
    }
    // The old window still exists at this point, so without this reset settings_overlay() would go
    // on returning it.
    st.loading_overlay = nullptr;
}

QString countdown_text(const QString& message, int seconds) {
    // Pads to two digits: 9 seconds gives "Saving settings... (09s)". The message is joined on
    // outside arg(), so a "%1" in it is left alone.
    return message + QString(" (%1s)").arg(seconds, 2, 10, QChar('0'));
}

// Lets a view be scrolled by dragging with the left button. QScroller measures drag distance in
// metres and speed in metres per second. Without max_velocity the scroller's own limit stays.
void kinetic_scrolling(QWidget* viewport, qreal deceleration, qreal drag_start,
                       std::optional<qreal> max_velocity) {
    QScroller::grabGesture(viewport, QScroller::LeftMouseButtonGesture);
    QScroller* scroller = QScroller::scroller(viewport);
    QScrollerProperties props = scroller->scrollerProperties();
    props.setScrollMetric(QScrollerProperties::DecelerationFactor, deceleration);
    props.setScrollMetric(QScrollerProperties::DragStartDistance, drag_start);
    if (max_velocity) {
        props.setScrollMetric(QScrollerProperties::MaximumVelocity, *max_velocity);
    }
    // scrollerProperties() gave a copy, so the changes take effect only when it is set back.
    scroller->setScrollerProperties(props);
}

// Wraps child in a box without margins. The layout makes the box its parent, while the box itself
// has no parent until the caller places it.
QWidget* centred(QWidget* child) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(child);
    return box;
}

}  // namespace

void S_show_loading(QWidget* page, Ui_Form& ui, const QString& message, int timeout) {
    OverlayState& st = overlay_state();
    try {
        lock_sidebar(ui);
        // A failure while removing the old overlay is only logged, so the new one can still be
        // shown.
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
        // The timers are reused by each call. Without this the handlers of earlier calls would
        // pile up, and after a second call the countdown would drop by two each second.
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
        // The lambda looks at the shared state when it fires instead of capturing the window,
        // because the overlay may have been hidden or replaced in the meantime. Passing the timer
        // as context drops the call if that timer is gone.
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

        // Whole seconds only: 12000 gives 12 and so does 12500. The first tick then shows "(11s)".
        // With a timeout of 0 the first tick reaches -1 and stops the countdown, so the text stays
        // as set above.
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

        // Without a timeout nothing hides the overlay by itself, and the caller has to call
        // S_hide_loading.
        if (timeout > 0) {
            // The page may be destroyed before the timeout, and then page_ref yields nullptr,
            // which S_hide_loading accepts. ui is held by plain address, so it has to outlive the
            // pending timer.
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

// Each step copes with having nothing to do, so this can be called with no overlay shown or twice
// in a row. A null page still unlocks the sidebar and removes the overlay.
void S_hide_loading(QWidget* page, Ui_Form& ui, bool from_timer) {
    OverlayState& st = overlay_state();
    unlock_sidebar(ui);
    // After a manual hide, a timer left running would call this function again at the timeout.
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

// Reports the flag and not the window: if the overlay is destroyed by other means, this stays true
// until S_hide_loading runs, while settings_overlay() already returns nullptr.
bool settings_overlay_active() {
    return overlay_state().loading_active;
}

// Booleans count as 1 and 0, fractions are cut towards zero (1.9 gives 1, -1.9 gives -1) and
// strings must hold a whole decimal number, so " 7 " gives 7 and "1.5" nothing. Null, lists and
// objects do not convert.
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
        // Stays empty when the configuration has no "live_page" or no "sensors", which gives a
        // table without rows.
        ojson sensors = ojson::array();
        if (config_data.is_object() && config_data.contains("live_page")) {
            sensors = config_data.at("live_page").value("sensors", ojson::array());
        }
        // Checked before the table is touched, so a malformed configuration leaves the existing
        // rows as they are.
        if (!sensors.is_array()) {
            throw std::runtime_error("\"live_page\".\"sensors\" is not a list");
        }
        QTableWidget* table = ui.tblLive;
        table->clearContents();
        table->setColumnCount(4);
        table->setRowCount(static_cast<int>(sensors.size()));
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->setWordWrap(true);
        QFont font = table->font();
        font.setPointSize(9);
        table->setFont(font);
        const int widths[] = {80, 360, 180, 160};
        for (int c = 0; c < 4; ++c) {
            table->setColumnWidth(c, widths[c]);
        }

        for (int row = 0; row < static_cast<int>(sensors.size()); ++row) {
            const ojson& entry = sensors[static_cast<size_t>(row)];
            auto* number = new QTableWidgetItem(QString::number(row + 1));
            number->setTextAlignment(Qt::AlignCenter);
            table->setItem(row, 0, number);

            std::string fname;
            // An entry without a usable "fname" still gets its row, with an empty label. Skipping
            // it would shift later rows away from the positions update_live_status relies on.
            if (entry.is_object() && entry.contains("fname") && entry["fname"].is_string()) {
                fname = entry["fname"].get<std::string>();
            }
            auto* name = new QLabel(QString::fromStdString(fname));
            name->setWordWrap(true);
            name->setFont(font);
            name->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
            name->setContentsMargins(4, 4, 4, 4);
            // Matches the width of column 1, so longer names wrap instead of running on.
            name->setMaximumWidth(360);
            auto* holder = new QWidget;
            auto* holder_layout = new QVBoxLayout(holder);
            holder_layout->setContentsMargins(0, 0, 0, 0);
            holder_layout->setSpacing(0);
            holder_layout->addWidget(name);
            holder->setMinimumHeight(0);
            holder->setMaximumHeight(40);
            table->setCellWidget(row, 1, holder);

            auto* status = new QTableWidgetItem("NA");
            status->setTextAlignment(Qt::AlignCenter);
            table->setItem(row, 2, status);

            // The switch sits inside a wrapper, so it has to be looked up with findChild, as
            // update_live_status does, and not taken as the cell widget itself.
            table->setCellWidget(row, 3, centred(new ToggleButton));
        }
        // Measures the cell contents, so it has to follow the loop that fills them.
        table->resizeRowsToContents();
        table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        kinetic_scrolling(table->viewport(), 0.05, 0.04, 0.18);
    } catch (const std::exception& e) {
        log_line(std::string("[Error] load_live_settings: ") + e.what());
    }
}

void update_live_status(Ui_Form& ui, const std::vector<ojson>& status_list) {
    QTableWidget* table = ui.tblLive;
    const int rows = table->rowCount();
    // Rows and statuses are paired by position. The shorter of the two sets the end: surplus
    // statuses are ignored and surplus rows keep what they showed.
    for (int row = 0; row < rows && row < static_cast<int>(status_list.size()); ++row) {
        // Only values that convert to exactly 1 count: true, "1" and 1.7 do, while 2, null and
        // text do not.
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
        // Both branches set the position, so a refresh overrides whatever the user had chosen on
        // the switch.
        if (available) {
            toggle->setEnabled(true);
            toggle->setChecked(true);
        } else {
            toggle->setChecked(false);
            toggle->setEnabled(false);
        }
    }
}

bool update_show_values(const std::string& config_path, const std::string& ecu_info_path,
                        const std::optional<std::string>& output_path) {
    std::string error;
    auto config = read_json_file(config_path, &error);
    if (!config || !config->is_object()) {
        // error is filled only when reading failed; a file that was read but holds something other
        // than an object needs its own text.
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
    // A missing "LIVE_PIDS" counts as an empty object, so all sensors then get 0; a value of
    // another type is refused.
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
            // Works on the copy in memory. A bad entry returns before the write below, so the file
            // never receives a half-updated list.
            for (ojson& entry : sensors) {
                if (!entry.is_object()) {
                    log_line("[Main] update_show_values: a live sensor entry is not an object");
                    return false;
                }
                // Stays 0 for a sensor without a text "name" or one not listed. With {"RPM":
                // true}, the sensor "RPM" gets 1 and "Speed" gets 0.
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
                entry["show"] = show;
            }
        }
    }
    // Without output_path the configuration file itself is overwritten.
    if (!write_json_file(output_path.value_or(config_path), *config, 4, &error)) {
        log_line("[Main] update_show_values: " + error);
        return false;
    }
    log_line("✅ Updated 'show' values saved.");
    return true;
}
