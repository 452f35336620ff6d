/*
 * Asks app for the stored, pending and permanent codes, shows them as tiles and handles clearing
 * them. A read goes from load_dtc_info through an overlay and two delayed commands; the reply
 * enters at on_mqtt_response, which fills the three lists, drops the overlay and emits the signal
 * that leads to _refresh_ui. If no usable reply comes, a timer ends the wait with a label. The
 * tiles are built from the three lists, so a change to them must be followed by _refresh_ui.
 */
#include "dynamic_DTCpage.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include "DTC_map.h"
#include "loading.h"
#include "log.h"
#include "mqtt.h"
#include "pdf.h"
#include "sidebar.h"
#include "styles.h"
#include "ui_loader_page.h"

namespace {

// GUI thread only.
int FI = 0;

constexpr int kCmdReadDtc = 1;
constexpr int kCmdIdle = 3;
constexpr int kCmdClearDtc = 4;
// The idle command goes first, so that app has left whatever it was doing when the
// read arrives.
constexpr int kIdleDelayMs = 100;
// Counted from the same moment as kIdleDelayMs, so the read leaves 100 ms after the idle command.
constexpr int kReadDelayMs = 200;
constexpr int kCountdownStepMs = 1000;
constexpr int kGridColumns = 3;
// Tiles built at once (some 2 to 3 ms each), so a reply of a dozen codes is whole at
// once; the rest follow a few per turn of the event loop (each turn also lays out the
// grid so far), so that a long list never holds the loop for long.
constexpr int kTilesAtOnce = 12;
constexpr int kTilesPerTurn = 4;

constexpr char kNoDtcLabelStyle[] =
    "color: black; font-size: 24px; font-weight: bold; background: transparent;";
constexpr char kTileLabelStyle[] = "background: transparent; border: none;";
constexpr char kTileTextStyle[] = "background: transparent; border: none; color: black;";

// A DTC tile: runs its handler on a double-click anywhere on it.
class DtcTile : public QFrame {
public:
    explicit DtcTile(std::function<void()> on_double_click)
        : on_double_click_(std::move(on_double_click)) {}

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        event->accept();
        on_double_click_();
    }

private:
    std::function<void()> on_double_click_;
};

// The codes of one kind in a reply: an array of code texts, empty when absent.
QStringList code_list(const ojson& data, const char* key) {
    QStringList codes;
    auto it = data.find(key);
    if (it == data.end()) {
        return codes;
    }
    // A missing list counts as empty, but one of the wrong type rejects the whole reply:
    // on_mqtt_response catches this and keeps its old lists.
    if (!it->is_array()) {
        throw std::runtime_error(std::string("\"") + key + "\" is not an array");
    }
    for (const ojson& code : *it) {
        if (!code.is_string()) {
            throw std::runtime_error(std::string("\"") + key + "\" holds " +
                                     log_prefix(code.dump(), kLoggedDropped) + ", not a code text");
        }
        codes << QString::fromStdString(code.get<std::string>());
    }
    return codes;
}

// Pads the seconds to two digits, so 7 gives "Fetching DTC Codes... (07s)". The message goes in
// before the number, so it must not hold place markers such as %1 itself.
QString countdown_text(const QString& message, int seconds) {
    return QStringLiteral("%1 (%2s)").arg(message).arg(seconds, 2, 10, QLatin1Char('0'));
}

}  // namespace

void set_fi(int value) {
    FI = value;
}

int get_fi() {
    return FI;
}

DynamicDTCPage::DynamicDTCPage(QWidget* page_, MqttPublisher& client_, Ui_Form& ui_,
                               StationPaths paths_)
    : page(page_), client(client_), ui(ui_), paths(std::move(paths_)) {
    tile_font.setPointSize(12);
    tile_font.setBold(true);

    auto* page_layout = new QVBoxLayout(page);

    content_widget = new QWidget(page);
    content_widget->setObjectName("dtcContent");
    content_layout = new QVBoxLayout(content_widget);
    page_layout->addWidget(content_widget);

    auto* button_layout = new QHBoxLayout();
    button_layout->setSpacing(30);
    button_layout->setAlignment(Qt::AlignHCenter);
    struct ButtonSpec {
        QPushButton* DynamicDTCPage::*button;
        const char* text;
        const char* name;
        int width;
    };
    static constexpr ButtonSpec kButtons[] = {
        {&DynamicDTCPage::read_button, "Read DTC", "btnReadDtc", 120},
        {&DynamicDTCPage::clear_button, "Clear DTC", "btnClearDtc", 120},
        {&DynamicDTCPage::wire_button, "Wire Diagram", "btnWireDiagram", 140},
    };
    for (const ButtonSpec& spec : kButtons) {
        auto* button = new QPushButton(QString::fromLatin1(spec.text), page);
        button->setObjectName(spec.name);
        button->setFixedSize(spec.width, 40);
        button->setStyleSheet(btnstyle);
        button_layout->addWidget(button);
        this->*spec.button = button;
    }
    page_layout->addLayout(button_layout);

    connect(read_button, &QPushButton::clicked, this, [this] { load_dtc_info(0); });
    connect(clear_button, &QPushButton::clicked, this, &DynamicDTCPage::clear_dtc_action);
    connect(wire_button, &QPushButton::clicked, this, [this] { open_pdf_viewer("Wire"); });
    connect(this, &DynamicDTCPage::dtc_data_received, this, &DynamicDTCPage::_update_ui_from_mqtt);
}

// Starts from an empty page in both modes. Mode 1 just puts up the clearing overlay, as
// clear_dtc_action has already sent the command; otherwise the ECU flag decides whether a read is
// sent.
void DynamicDTCPage::load_dtc_info(int isClearDtc) {
    remove_no_dtc_label();
    str_dtc.clear();
    pnd_dtc.clear();
    prm_dtc.clear();
    dtc_data.clear();
    // Also cancels tile batches still queued for the old codes. It enables read and clear, so any
    // disabling has to come after it.
    _refresh_ui();

    if (isClearDtc == 1) {
        _show_loading("Clearing DTC Codes..");
        return;
    }
    if (get_fi() == 0) {
        clear_button->setEnabled(false);
        read_button->setEnabled(false);
        _show_loading("Fetching DTC Codes...");
        QTimer::singleShot(kIdleDelayMs, this, [this] { send(kCmdIdle); });
        QTimer::singleShot(kReadDelayMs, this, [this] { send(kCmdReadDtc); });
    } else {
        // No ECU: nothing is asked, the overlay runs out into "No DTC found".
        _show_loading("Connecting to ECU...");
    }
}

void DynamicDTCPage::send(int cmd) {
    const ojson message{{"TYP", 1}, {"CMD", cmd}};
    if (!publish_json(client, kTopicUiToApp, message)) {
        log_line("[DynamicDTCPage] ❌ Publish of " + to_wire(message) + " on " + kTopicUiToApp +
                 " failed");
    }
}

void DynamicDTCPage::set_buttons_enabled(bool enabled) {
    read_button->setEnabled(enabled);
    clear_button->setEnabled(enabled);
    wire_button->setEnabled(enabled);
}

void DynamicDTCPage::stop_timers() {
    // A timer may be the one whose timeout runs this, so it goes by deleteLater; the
    // name goes at once so that only the live pair can be found.
    for (QPointer<QTimer>* timer : {&_loading_timer, &_countdown_timer}) {
        if (*timer) {
            (*timer)->stop();
            (*timer)->disconnect(this);
            (*timer)->setObjectName(QString());
            (*timer)->deleteLater();
        }
        *timer = nullptr;
    }
}

// Locks the sidebar, the content and the buttons until _hide_loading. A call while an overlay is
// up replaces it and starts the time again. timeout is in milliseconds and sets both the countdown
// and the moment the wait is given up.
void DynamicDTCPage::_show_loading(const QString& message, int timeout) {
    lock_sidebar(ui);
    set_buttons_enabled(false);

    if (loading_overlay) {
        loading_overlay->hide_page();
        loading_overlay->detach();
        delete loading_overlay.data();
    }
    stop_timers();

    loading_message = message;
    auto* overlay =
        new LoadingWindow(kPageOverlayWidth, kPageOverlayHeight, kPageOverlayBackground);
    loading_overlay = overlay;
    overlay->attach_to(content_widget);
    overlay->set_message(message + " (s)");
    overlay->show_page();
    content_widget->setEnabled(false);
    loading_active = true;

    // Whole seconds: 20000 gives 20, so the first tick shows (19s); until then the overlay shows
    // (s).
    seconds_left = timeout / 1000;
    _countdown_timer = new QTimer(this);
    _countdown_timer->setObjectName(kDtcCountdownTimerName);
    connect(_countdown_timer, &QTimer::timeout, this, [this] {
        --seconds_left;
        // Zero is still shown, as (00s); the next tick, or one that finds the overlay gone, stops
        // the countdown. This timer changes the text alone; _loading_timer ends the wait.
        if (seconds_left >= 0 && loading_overlay) {
            loading_overlay->set_message(countdown_text(loading_message, seconds_left));
        } else if (_countdown_timer) {
            _countdown_timer->stop();
        }
    });
    _countdown_timer->start(kCountdownStepMs);

    _loading_timer = new QTimer(this);
    _loading_timer->setObjectName(kDtcLoadingTimerName);
    _loading_timer->setSingleShot(true);
    connect(_loading_timer, &QTimer::timeout, this, [this, message] {
        // The clearing case is recognised by its text. If the wording in load_dtc_info changes,
        // this literal must follow, or clearing would end with "No DTC found".
        if (message.trimmed().toLower() == QLatin1String("clearing dtc codes..")) {
            _hide_loading(true, "Cleared DTC codes...");
        } else {
            _hide_loading(true);
        }
    });
    _loading_timer->start(timeout);
}

// Undoes _show_loading and also works with no overlay up. The timers stop first, so that the
// timeout cannot fire after a reply has been handled. from_timer means the wait ran out: the label
// is shown and clearing stays disabled.
void DynamicDTCPage::_hide_loading(bool from_timer, const QString& message) {
    stop_timers();
    unlock_sidebar(ui);

    content_widget->setEnabled(true);
    if (loading_overlay) {
        loading_overlay->detach();
        delete loading_overlay.data();
    }
    loading_active = false;

    set_buttons_enabled(true);
    clear_button->setVisible(true);
    read_button->setVisible(true);

    if (from_timer) {
        clear_button->setEnabled(false);
        show_no_dtc_label(message);
    }
}

void DynamicDTCPage::remove_no_dtc_label() {
    delete no_dtc_label.data();
}

// The label lies over the scroll area and not in content_layout, so _refresh_ui does not remove
// it; callers use remove_no_dtc_label.
void DynamicDTCPage::show_no_dtc_label(const QString& text) {
    remove_no_dtc_label();
    auto* label = new QLabel(text, content_widget);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(kNoDtcLabelStyle);
    // Centres a 300 by 60 box: in an 800 by 400 area it starts at 250, 170. It does not follow a
    // later resize.
    label->setGeometry(content_widget->width() / 2 - 150, content_widget->height() / 2 - 30, 300,
                       60);
    label->raise();
    label->show();
    no_dtc_label = label;
}

void DynamicDTCPage::on_mqtt_response(const ojson& data) {
    remove_no_dtc_label();
    // The object test comes first because value() throws on other JSON types. A missing TYP or CMD
    // reads as null, which differs from 1, so the message is ignored.
    if (!data.is_object() || data.value("TYP", ojson()) != 1 || data.value("CMD", ojson()) != 1) {
        return;
    }
    try {
        const ojson payload = data.value("DATA", ojson::object());
        if (!payload.is_object()) {
            throw std::runtime_error("\"DATA\" is not an object");
        }
        // All three lists are read into locals before a member changes, so a fault in the third
        // leaves the earlier codes in place and not a mix of two replies.
        QStringList stored = code_list(payload, "STRDTC");
        QStringList pending = code_list(payload, "PNDDTC");
        QStringList permanent = code_list(payload, "PRMDTC");
        str_dtc = std::move(stored);
        pnd_dtc = std::move(pending);
        prm_dtc = std::move(permanent);
        const QStringList combined = str_dtc + pnd_dtc + prm_dtc;

        _hide_loading();
        if (combined.isEmpty()) {
            dtc_data.clear();
            // Tiles of an earlier reply would contradict the label.
            _refresh_ui();
            show_no_dtc_label("No DTC found");
            // Has to follow _refresh_ui, which has just enabled this button.
            clear_button->setEnabled(false);
            read_button->setEnabled(true);
            return;
        }
        read_button->setEnabled(true);
        clear_button->setEnabled(true);
        emit dtc_data_received(combined);
    } catch (const std::exception& e) {
        log_line(std::string("[DynamicDTCPage] ❌ Failed to process DTC data: ") + e.what());
        // Without this a malformed reply would leave the page locked until the timeout.
        _hide_loading();
    }
}

// Keeps the combined list in dtc_data, but the tiles come from str_dtc, pnd_dtc and prm_dtc, which
// must be set already.
void DynamicDTCPage::_update_ui_from_mqtt(const QStringList& dtc_list) {
    dtc_data = dtc_list;
    _refresh_ui();
}

void DynamicDTCPage::_refresh_ui() {
    while (QLayoutItem* item = content_layout->takeAt(0)) {
        // Deleting a layout item does not delete its widget, so both are deleted here. The scroll
        // area takes the grid and its tiles with it.
        delete item->widget();
        delete item;
    }

    auto* scroll = new QScrollArea(content_widget);
    scroll->setObjectName("dtcScroll");
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* grid_widget = new QWidget();
    grid_widget->setObjectName("dtcGrid");
    auto* grid = new QGridLayout(grid_widget);
    grid->setSpacing(20);
    grid->setContentsMargins(20, 20, 20, 20);
    // Equal columns, so that a long description does not squeeze its neighbours.
    for (int column = 0; column < kGridColumns; ++column) {
        grid->setColumnStretch(column, 1);
    }

    // QScrollArea needs the widget's layout in place before this call. From here on it owns
    // grid_widget.
    scroll->setWidget(grid_widget);
    content_layout->addWidget(scroll);
    tile_grid = grid_widget;
    tiles_built = 0;
    // The count must be zero first, as it selects the larger first batch. The new number makes a
    // batch queued for the previous grid return at once.
    add_tiles(++tile_generation);
    read_button->setEnabled(true);
    clear_button->setEnabled(true);
}

// Adds one batch and queues the next until each code has a tile. With 30 codes the count goes 12,
// 16, 20, 24, 28, 30. The lists must not change between batches, because tiles_built is an index
// into them placed end to end.
void DynamicDTCPage::add_tiles(int generation) {
    if (generation != tile_generation || !tile_grid) {
        return;  // a later refresh replaced this grid
    }
    auto* grid = static_cast<QGridLayout*>(tile_grid->layout());
    const std::pair<const QStringList*, const char*> kinds[] = {
        {&str_dtc, kDtcKindStored},
        {&pnd_dtc, kDtcKindPending},
        {&prm_dtc, kDtcKindPermanent},
    };
    const int total = static_cast<int>(str_dtc.size() + pnd_dtc.size() + prm_dtc.size());
    const int end =
        std::min(total, tiles_built + (tiles_built == 0 ? kTilesAtOnce : kTilesPerTurn));
    // Rounding up gives the first row without tiles, which took the spare height after the last
    // batch: 16 tiles fill rows 0 to 5, so row 6. It is reset before tiles land in it.
    grid->setRowStretch((tiles_built + kGridColumns - 1) / kGridColumns, 0);
    for (; tiles_built < end; ++tiles_built) {
        // Turns the overall index into a list and a position. With 2 stored and 3 pending codes,
        // index 4 becomes 2 after the stored ones and picks the third pending code; its tile goes
        // to row 1, column 1.
        int at = tiles_built;
        for (const auto& [codes, kind] : kinds) {
            if (at < codes->size()) {
                grid->addWidget(make_tile(codes->at(at), kind), tiles_built / kGridColumns,
                                tiles_built % kGridColumns);
                break;
            }
            at -= static_cast<int>(codes->size());
        }
    }
    // The space below the last row stays empty: tiles keep their own height.
    grid->setRowStretch((tiles_built + kGridColumns - 1) / kGridColumns, 1);
    if (tiles_built < total) {
        QTimer::singleShot(0, this, [this, generation] { add_tiles(generation); });
    }
}

// Returns a tile without a parent; addWidget in add_tiles gives it one. The handler holds its own
// copy of the code, so it does not depend on the lists.
QWidget* DynamicDTCPage::make_tile(const QString& code, const char* kind) {
    auto* tile = new DtcTile([this, code] { open_pdf_viewer(code); });
    tile->setObjectName("dtcTile");
    tile->setMinimumSize(200, 120);
    tile->setStyleSheet(FRAME_STYLE);
    auto* tile_layout = new QVBoxLayout(tile);

    // The code comes from a message, so it is escaped to keep it from being read as markup. Both
    // values go in with one arg call, so a % sign in either is not taken for a marker.
    auto* title = new QLabel(
        QStringLiteral("<b style='color:#333;'>%1</b> : <span style='color:blue;'>%2</span>")
            .arg(QString::fromLatin1(kind), code.toHtmlEscaped()));
    title->setObjectName("dtcTitle");
    title->setTextFormat(Qt::RichText);
    title->setFont(tile_font);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(kTileLabelStyle);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    tile_layout->addWidget(title);

    const std::string description = std::string(dtc_description(code.toStdString()));
    auto* text = new QLabel(QString::fromStdString(description));
    text->setObjectName("dtcDescription");
    text->setWordWrap(true);
    text->setFont(tile_font);
    text->setAlignment(Qt::AlignCenter);
    text->setStyleSheet(kTileTextStyle);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    tile_layout->addWidget(text);
    return tile;
}

void DynamicDTCPage::open_pdf_viewer(const QString& dtc) {
    // The viewer deletes itself when it is closed.
    auto* viewer = new InfoPage();
    viewer->set_paths(paths.config, paths.dtc_docs);
    viewer->attach_to(page);
    viewer->show_pdf(ui, dtc);
    info_page = viewer;
}

void DynamicDTCPage::clear_dtc_action() {
    const QMessageBox::StandardButton answer = QMessageBox::question(
        page, "Confirm Clear DTC", "Are you sure you want to clear all Diagnostic Trouble Codes?",
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer != QMessageBox::Yes) {
        return;
    }
    clear_button->setEnabled(false);
    read_button->setEnabled(false);
    // load_dtc_info(1) sends nothing itself, so the command goes out here, and the codes are not
    // read again until the user asks.
    send(kCmdClearDtc);
    load_dtc_info(1);
}
