/*
 * Runs the trouble code page: a button press empties the page, covers it with a countdown overlay
 * and publishes a command, and the page then waits for a reply or for the time to run out. A read
 * reply is checked, split into three lists by kind and shown as a grid of tiles, built in batches
 * from the event loop; a reply without codes ends in a centred label instead. Rebuilding the grid
 * enables the read and clear buttons again, so code that wants them disabled must do that after
 * the rebuild.
 */
#include "ui/pages/dtc/dynamic_DTCpage.h"

#include <QEvent>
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

#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/pages/dtc/DTC_map.h"
#include "ui/pages/dtc/pdf.h"
#include "ui/window/loading.h"
#include "ui/window/sidebar.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"

namespace {

// GUI thread only.
int FI = 1;

// on_mqtt_response compares a reply's CMD with the read and clear numbers; a reply with another
// number, idle included, changes no codes.
constexpr int kCmdReadDtc = 1;
constexpr int kCmdIdle = 3;
constexpr int kCmdClearDtc = 4;
// The idle command goes first, so that app has left whatever it was doing when the
// read arrives.
constexpr int kIdleDelayMs = 100;
// Counted from the same moment as kIdleDelayMs, not from the idle command, so the gap between the
// two sends is 200 - 100 = 100 ms.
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
constexpr char kFailedLabelStyle[] =
    "color: #b00020; font-size: 20px; font-weight: bold; background: transparent;";

struct KindKey {
    const char* key;
    const char* word;
};
// The reply's kind keys, in the order the kinds are shown.
constexpr KindKey kKindKeys[] = {
    {"STRDTC", kDtcKindStored},
    {"PNDDTC", kDtcKindPending},
    {"PRMDTC", kDtcKindPermanent},
};
// Member of the reply naming the kinds app could not read.
constexpr char kFailedKey[] = "FAILED";

// A DTC tile: runs its handler on a double-click anywhere on it.
class DtcTile : public QFrame {
public:
    explicit DtcTile(std::function<void()> on_double_click)
        : on_double_click_(std::move(on_double_click)) {}

protected:
    // The labels inside a tile let mouse events through, so a double-click on the text arrives
    // here too.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        event->accept();
        on_double_click_();
    }

private:
    std::function<void()> on_double_click_;
};

// The codes of one kind in a reply: an array of code texts, empty when absent.
QStringList code_list(const ojson& data, const char* key) {
    // Order and duplicates are kept as received. One wrong element throws, so a reply is never
    // shown in part.
    QStringList codes;
    auto it = data.find(key);
    if (it == data.end()) {
        return codes;
    }
    if (!it->is_array()) {
        throw std::runtime_error(std::string("\"") + key + "\" is not an array");
    }
    for (const ojson& code : *it) {
        if (!code.is_string()) {
            // The offending element may be a large nested value, so its quote in the log is cut to
            // kLoggedDropped bytes.
            throw std::runtime_error(std::string("\"") + key + "\" holds " +
                                     log_prefix(code.dump(), kLoggedDropped) + ", not a code text");
        }
        codes << QString::fromStdString(code.get<std::string>());
    }
    return codes;
}

// Kind words of the reply's "FAILED" list (absent: none), in display order. A key that
// names no kind is reported and left out.
QStringList failed_list(const ojson& data) {
    QStringList words;
    auto it = data.find(kFailedKey);
    if (it == data.end()) {
        return words;
    }
    if (!it->is_array()) {
        throw std::runtime_error("\"FAILED\" is not an array");
    }
    // Types are checked for the whole list first, because get<std::string>() below would throw a
    // less telling error on a non-text element.
    for (const ojson& key : *it) {
        if (!key.is_string()) {
            throw std::runtime_error("\"FAILED\" holds " + key.dump() + ", not a kind");
        }
    }
    // Looping over the known kinds on the outside gives display order whatever order the reply
    // used: ["PRMDTC", "STRDTC"] yields stored, then permanent. The break keeps a repeated key
    // from adding its word twice.
    for (const KindKey& kind : kKindKeys) {
        for (const ojson& key : *it) {
            if (key.get<std::string>() == kind.key) {
                words << QString::fromLatin1(kind.word);
                break;
            }
        }
    }
    return words;
}

// "Stored codes could not be read", "Stored and permanent codes ...", "Stored, pending
// and permanent codes ...".
QString failed_text(const QStringList& words) {
    QStringList names;
    for (const QString& word : words) {
        // Only the word that opens the sentence keeps its capital.
        names << (names.isEmpty() ? word : word.toLower());
    }
    QString list = names.value(0);
    for (int i = 1; i < names.size(); ++i) {
        list += (i == names.size() - 1 ? QStringLiteral(" and ") : QStringLiteral(", ")) + names[i];
    }
    return list + QStringLiteral(" codes could not be read");
}

// An error status in place of the codes: "ERROR" 1 or a status word in "DATA"."msg".
bool is_error_status(const ojson& message) {
    // A missing "ERROR" becomes null, which does not equal 1, so its absence is no error by
    // itself.
    if (message.value("ERROR", ojson()) == 1) {
        return true;
    }
    auto data = message.find("DATA");
    return data != message.end() && data->is_object() && data->contains("msg");
}

// Pads to two digits, so 9 gives "(09s)" and the text keeps its length when the count drops below
// ten.
QString countdown_text(const QString& message, int seconds) {
    return QStringLiteral("%1 (%2s)").arg(message).arg(seconds, 2, 10, QLatin1Char('0'));
}

}  // namespace

// 0 is the one value that lets load_dtc_info send a read. FI starts at 1, so until this is called
// with 0, Read DTC shows kDtcNoAnswer at once and publishes nothing.
void set_fi(int value) {
    FI = value;
}

int get_fi() {
    return FI;
}

// The publisher is an abstract class held by reference, so it must outlive the page. Widgets are
// parented to the page or its content widget, which delete them.
DynamicDTCPage::DynamicDTCPage(QWidget* page_, MqttPublisher& client_, Ui_Form& ui_,
                               StationPaths paths_)
    : page(page_), client(client_), ui(ui_), paths(std::move(paths_)) {
    tile_font.setPixelSize(px_of_pt(12));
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
    // The member pointers let one static table name where each button goes; the loop fills those
    // members, so it must run before the connect calls below.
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
    // The "no codes" label sits outside the layout, so the page watches the content widget's
    // resizes to keep it centred.
    content_widget->installEventFilter(this);
}

bool DynamicDTCPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_widget && event->type() == QEvent::Resize) {
        place_no_dtc_label();
    }
    // The event is passed on rather than consumed, so the content widget still handles its own
    // resize.
    return QObject::eventFilter(watched, event);
}

// Starts a read for 0, or the wait for a clear that clear_dtc_action has already sent for 1. Both
// first drop the old codes and grid, so nothing stale is visible behind the overlay or after a
// timeout.
void DynamicDTCPage::load_dtc_info(int isClearDtc) {
    remove_no_dtc_label();
    str_dtc.clear();
    pnd_dtc.clear();
    prm_dtc.clear();
    dtc_data.clear();
    failed_kinds.clear();
    _refresh_ui();

    if (isClearDtc == 1) {
        // Only app's "DTC_CLEARED" leads to the cleared notice.
        show_overlay("Clearing DTC Codes..", kDtcReplyTimeoutMs, kDtcClearNotConfirmed);
        return;
    }
    if (get_fi() == 0) {
        clear_button->setEnabled(false);
        read_button->setEnabled(false);
        show_overlay("Fetching DTC Codes...", kDtcReplyTimeoutMs, kDtcNoAnswer);
        // With the page as context object, a pending send is dropped if the page is destroyed
        // first.
        QTimer::singleShot(kIdleDelayMs, this, [this] { send(kCmdIdle); });
        QTimer::singleShot(kReadDelayMs, this, [this] { send(kCmdReadDtc); });
    } else {
        // No ECU known: nothing to ask, and nothing to wait for.
        show_verdict(kDtcNoAnswer, false);
    }
}

// A failed publish is only logged: the overlay stays up and its timeout gives the operator the
// message. Success means that the library took the command, not that app received it.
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

// Leaves both timer members null and neither timer able to call back into the page. It may be
// called when no timer runs.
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

void DynamicDTCPage::_show_loading(const QString& message, int timeout) {
    // The shell opens it with "clearing dtc codes.." once app confirmed a clear.
    const bool cleared = message.trimmed().toLower() == QLatin1String("clearing dtc codes..");
    show_overlay(message, timeout, cleared ? kDtcCleared : kDtcNoAnswer);
}

// Opens the overlay and starts two timers: one redraws the count every second, the other ends the
// wait and shows run_out_text. A call during an earlier wait replaces it completely.
void DynamicDTCPage::show_overlay(const QString& message, int timeout,
                                  const QString& run_out_text) {
    lock_sidebar(ui);
    set_buttons_enabled(false);

    if (loading_overlay) {
        loading_overlay->hide_page();
        loading_overlay->detach();
        delete loading_overlay.data();
    }
    // Must come before the new timers are made: an old timeout left running would close the new
    // overlay early.
    stop_timers();

    loading_message = message;
    auto* overlay =
        new LoadingWindow(kPageOverlayWidth, kPageOverlayHeight, kPageOverlayBackground);
    loading_overlay = overlay;
    overlay->attach_to(content_widget);
    overlay->set_message(message + " (s)");
    overlay->show_page();
    // A disabled widget gets no mouse input, so tiles still in the grid cannot open a document
    // during the wait.
    content_widget->setEnabled(false);
    loading_active = true;

    // Whole seconds, rounded down. With a timeout of 5000 the count starts at 5 and the first
    // tick, one second later, shows "(04s)"; until then the text ends in "(s)".
    seconds_left = timeout / 1000;
    _countdown_timer = new QTimer(this);
    _countdown_timer->setObjectName(kDtcCountdownTimerName);
    connect(_countdown_timer, &QTimer::timeout, this, [this] {
        --seconds_left;
        // The overlay can be gone while a tick is still due; the count then stops instead of
        // touching it.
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
    connect(_loading_timer, &QTimer::timeout, this,
            [this, run_out_text] { _hide_loading(true, run_out_text); });
    _loading_timer->start(timeout);
}

// Undoes show_overlay and also works when no overlay is open. A reply calls it without from_timer
// and sets its own result afterwards; the timeout passes true and leaves run_out_text on the page.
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
        // Follows set_buttons_enabled(true) on purpose: after a timeout no codes are known, so
        // only Clear DTC goes back to disabled.
        clear_button->setEnabled(false);
        show_no_dtc_label(message);
    }
}

// A verdict without codes: the grid emptied, the label, Read DTC ready again.
void DynamicDTCPage::show_verdict(const QString& text, bool clear_enabled) {
    dtc_data.clear();
    // Tiles of an earlier reply would contradict the label.
    _refresh_ui();
    show_no_dtc_label(text);
    // Has to follow _refresh_ui, which enables both buttons and would override clear_enabled.
    clear_button->setEnabled(clear_enabled);
    read_button->setEnabled(true);
}

void DynamicDTCPage::remove_no_dtc_label() {
    // Deleting null does nothing, so this may be called when no label is shown.
    delete no_dtc_label.data();
}

void DynamicDTCPage::show_no_dtc_label(const QString& text) {
    remove_no_dtc_label();
    auto* label = new QLabel(text, content_widget);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(kNoDtcLabelStyle);
    no_dtc_label = label;
    place_no_dtc_label();
    // The label shares its parent with the scroll area and overlaps it, so it is raised to the
    // front. A child added to a visible parent also stays hidden until show() is called.
    label->raise();
    label->show();
}

void DynamicDTCPage::place_no_dtc_label() {
    if (no_dtc_label) {
        // Centres a box of 300 by 60: in a content area of 800 by 400 its corner lands at 250,
        // 170.
        no_dtc_label->setGeometry(content_widget->width() / 2 - 150,
                                  content_widget->height() / 2 - 30, 300, 60);
    }
}

// Sorts a reply by its TYP and CMD. A clear reply matters here only when it reports an error;
// otherwise the overlay stays up until it is replaced or runs out.
void DynamicDTCPage::on_mqtt_response(const ojson& data) {
    remove_no_dtc_label();
    // The object test has to come first, since value() throws on other JSON types. A missing TYP
    // reads as null and is refused like a wrong one.
    if (!data.is_object() || data.value("TYP", ojson()) != 1) {
        return;
    }
    const ojson cmd = data.value("CMD", ojson());
    if (cmd == kCmdClearDtc) {
        // app could not clear ("NORES"): the codes may all still be there.
        if (data.value("ERROR", ojson()) == 1) {
            _hide_loading();
            // Clear DTC stays enabled so that the operator can try again.
            show_verdict(kDtcClearNotConfirmed, true);
        }
        return;
    }
    if (cmd != kCmdReadDtc) {
        return;
    }
    try {
        on_read_reply(data);
    } catch (const std::exception& e) {
        log_line(std::string("[DynamicDTCPage] ❌ Failed to process DTC data: ") + e.what());
        // The lists and the grid stay as they were before the reply; closing the overlay gives the
        // controls back without waiting for the timeout.
        _hide_loading();
    }
}

// Ends in one of four ways: an error verdict, "none found", only the notice of unreadable kinds,
// or tiles. A malformed reply throws to on_mqtt_response.
void DynamicDTCPage::on_read_reply(const ojson& data) {
    // An absent "DATA" counts as an empty object and so as no codes, while a null or other
    // non-object value is refused.
    const ojson payload = data.value("DATA", ojson::object());
    if (!payload.is_object()) {
        throw std::runtime_error("\"DATA\" is not an object");
    }
    if (is_error_status(data)) {
        // "COMER" (no ECU detected) or "NORES" (nothing answered): no codes known.
        str_dtc.clear();
        pnd_dtc.clear();
        prm_dtc.clear();
        // Cleared as well, or the rebuild inside show_verdict would put an old "could not be read"
        // notice beside the verdict.
        failed_kinds.clear();
        _hide_loading();
        show_verdict(kDtcNoAnswer, false);
        return;
    }
    // All four lists are parsed into locals before a member changes, so an exception in the last
    // one cannot leave new stored codes next to old pending ones.
    QStringList stored = code_list(payload, "STRDTC");
    QStringList pending = code_list(payload, "PNDDTC");
    QStringList permanent = code_list(payload, "PRMDTC");
    QStringList failed = failed_list(payload);
    str_dtc = std::move(stored);
    pnd_dtc = std::move(pending);
    prm_dtc = std::move(permanent);
    failed_kinds = std::move(failed);
    const QStringList combined = str_dtc + pnd_dtc + prm_dtc;

    _hide_loading();
    if (combined.isEmpty() && failed_kinds.isEmpty()) {
        // Both lists must be empty for this verdict: with a kind unread, "none found" would claim
        // more than is known.
        show_verdict(kDtcNoneFound, false);
        return;
    }
    if (combined.isEmpty()) {
        // Nothing in the kinds that were read; the others are unknown.
        dtc_data.clear();
        _refresh_ui();
        read_button->setEnabled(true);
        clear_button->setEnabled(true);
        return;
    }
    read_button->setEnabled(true);
    clear_button->setEnabled(true);
    // The slot runs directly within this emit and rebuilds the grid. The tiles come from the three
    // kind lists set above, so those must be filled before it.
    emit dtc_data_received(combined);
}

void DynamicDTCPage::_update_ui_from_mqtt(const QStringList& dtc_list) {
    dtc_data = dtc_list;
    _refresh_ui();
}

// Rebuilds the content from failed_kinds and the three code lists. The centred label is not in the
// layout and survives this, so callers remove it themselves.
void DynamicDTCPage::_refresh_ui() {
    // takeAt hands over the item but not the widget's deletion, so both are deleted. Deleting the
    // scroll area takes its grid and tiles along.
    while (QLayoutItem* item = content_layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }

    if (!failed_kinds.isEmpty()) {
        auto* failed = new QLabel(failed_text(failed_kinds), content_widget);
        failed->setObjectName("dtcReadFailed");
        failed->setAlignment(Qt::AlignCenter);
        failed->setWordWrap(true);
        failed->setStyleSheet(kFailedLabelStyle);
        content_layout->addWidget(failed);
        failed_label = failed;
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

    // The scroll area takes ownership of the grid widget, which needs its layout before this call
    // to become visible.
    scroll->setWidget(grid_widget);
    content_layout->addWidget(scroll);
    tile_grid = grid_widget;
    tiles_built = 0;
    // The new generation number turns any batch still queued for the previous grid into a no-op.
    add_tiles(++tile_generation);
    read_button->setEnabled(true);
    clear_button->setEnabled(true);
}

// Builds the next batch of tiles and queues itself until all are built. With 20 codes the calls
// end at 12, 16 and 20 tiles.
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
    // Takes the stretch back from the row the last batch left as filler, since tiles may now fill
    // it. After 12 tiles that is row (12 + 2) / 3 = 4.
    grid->setRowStretch((tiles_built + kGridColumns - 1) / kGridColumns, 0);
    for (; tiles_built < end; ++tiles_built) {
        // Treats the three lists as one long list. With 2 stored and 3 pending codes, index 4
        // skips the stored ones (4 - 2 = 2) and lands on the third pending code.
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
        // A zero delay returns to the event loop first, so input and painting get a turn between
        // batches.
        QTimer::singleShot(0, this, [this, generation] { add_tiles(generation); });
    }
}

QWidget* DynamicDTCPage::make_tile(const QString& code, const char* kind) {
    // The code is captured by value because the lists may be replaced while the tile exists.
    auto* tile = new DtcTile([this, code] { open_pdf_viewer(code); });
    tile->setObjectName("dtcTile");
    tile->setMinimumSize(200, 120);
    tile->setStyleSheet(FRAME_STYLE);
    auto* tile_layout = new QVBoxLayout(tile);

    // The title is rich text, so the received code is escaped; otherwise a "<" in it would be read
    // as markup.
    auto* title = new QLabel(
        QStringLiteral("<b style='color:#333;'>%1</b> : <span style='color:blue;'>%2</span>")
            .arg(QString::fromLatin1(kind), code.toHtmlEscaped()));
    title->setObjectName("dtcTitle");
    title->setTextFormat(Qt::RichText);
    title->setFont(tile_font);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(kTileLabelStyle);
    // Without this the label would be the target of the double-click instead of the tile.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    tile_layout->addWidget(title);

    // The view returned points into the built-in table, not into the temporary string made from
    // the code, so it outlives that temporary.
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

// Takes a trouble code from a tile, or the word "Wire" from the Wire Diagram button.
void DynamicDTCPage::open_pdf_viewer(const QString& dtc) {
    // The viewer deletes itself when it is closed.
    auto* viewer = new InfoPage();
    viewer->set_paths(paths.config, paths.dtc_docs);
    viewer->attach_to(page);
    viewer->show_pdf(ui, dtc);
    info_page = viewer;
}

void DynamicDTCPage::clear_dtc_action() {
    // The question runs its own event loop, so replies and timers are still handled while it is
    // open. Closing it without Yes changes nothing.
    const QMessageBox::StandardButton answer = QMessageBox::question(
        page, "Confirm Clear DTC", "Are you sure you want to clear all Diagnostic Trouble Codes?",
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer != QMessageBox::Yes) {
        return;
    }
    clear_button->setEnabled(false);
    read_button->setEnabled(false);
    send(kCmdClearDtc);
    // Sent first, then waited for: this empties the page and opens the overlay, which disables the
    // buttons again after the rebuild has enabled them.
    load_dtc_info(1);
}
