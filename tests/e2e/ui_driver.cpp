// The front end exactly as main builds it, driven from standard input for the
// end-to-end tests: each line is one command, each answer one JSON line on standard
// output, marked "@@ ". The commands act through the front end's own handlers:
//   state             the pages as the operator sees them
//   click <row>       a touch on sidebar row <row>
//   press <i>         a touch on the i-th switch of the home page
//   button <text>     a click on the DTC page's button with that text
//   tap <name>        a click on the visible button with that object name (press,
//                     release, click: the signals a touch gives)
//   set <name> <text> the text of the line edit with that object name
//   choose <table> <row> <text>
//                     the choice of the drop-down list in column 2 of a table's row
//   shot <path>       the window as a PNG file
//   answer <text>     a click on the button with that text of the open message box
//   later <command>   answers at once and runs the command from the event loop: for a
//                     click that opens a modal box, whose nested loop would otherwise
//                     hold this answer back until the box closes
//   fits              what of the four settings tables does not read whole as drawn
//                     now ({"cut": [...]}), the platform and the fonts in use
//   history           what the boot sequence showed after each status word from app
//                     since the last history: [{word, page, overlay, sidebar, indicator}]
//   tiles             the number of DTC tiles on the DTC page ({"tiles": n}); cheaper
//                     than state, whose cost would show in lag
//   lag               the longest the event loop was held up since the last lag: a
//                     timer due every 5 ms notes how late each of its rounds came
//                     ({"lag_ms": worst lateness, "rounds": rounds counted})
#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "../ui/table_fit.h"
#include "common/json_text.h"
#include "ui/base/log.h"
#include "ui/net/mqtt.h"
#include "ui/shell/front_end.h"
#include "ui/window/loading.h"
#include "ui/window/styles.h"
#include "ui/window/toggle_button.h"

namespace {

std::string text_of(const QString& s) {
    return s.toStdString();
}

// The ECU indicator as it is painted: "green", "red", or "other" for any other look.
const char* indicator_of(const Ui_Form& ui) {
    const QString style = ui.btnIndicater->styleSheet();
    return style == QLatin1String(onECU)   ? "green"
           : style == QLatin1String(NoECU) ? "red"
                                           : "other";
}

// The message of the visible overlay under widget, or null.
ojson overlay_text(QWidget* widget) {
    for (LoadingWindow* w : widget->findChildren<LoadingWindow*>()) {
        if (w->isVisible()) {
            return text_of(w->message());
        }
    }
    return nullptr;
}

// A button's text as the operator reads it: without the mnemonic marks.
std::string button_text(const QAbstractButton* b) {
    QString text = b->text();
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text_of(text);
}

// The visible progress bar of the update's download dialog, or null.
ojson progress_of(QWidget& window) {
    for (QProgressBar* bar : window.findChildren<QProgressBar*>()) {
        if (bar->isVisible()) {
            return bar->value();
        }
    }
    return nullptr;
}

// The boot overlay's text when it is shown, else null.
ojson boot_text(FrontEnd& fe) {
    if (LoadingWindow* w = fe.station->boot.boot_overlay(); w && w->isVisible()) {
        return text_of(w->message());
    }
    return nullptr;
}

ojson state_of(FrontEnd& fe) {
    Ui_Form& ui = fe.ui;
    ojson home = ojson::array();
    for (ToggleButton* t : ui.page_2->findChildren<ToggleButton*>()) {
        QLabel* label = t->parentWidget()->findChild<QLabel*>();
        home.push_back({{"label", label ? text_of(label->text()) : ""}, {"on", t->isChecked()}});
    }
    ojson live = ojson::object();
    for (const auto& [name, entry] : fe.pages->live_page.param_labels) {
        live[name] = text_of(entry.first->text());
    }
    ojson dtc = ojson::array();
    for (QLabel* l : ui.page_4->findChildren<QLabel*>()) {
        if (l->isVisible() && !l->text().isEmpty()) {
            dtc.push_back(text_of(l->text()));
        }
    }
    ojson live_status = ojson::array();
    for (int row = 0; row < ui.tblLive->rowCount(); ++row) {
        const QTableWidgetItem* item = ui.tblLive->item(row, 2);
        live_status.push_back(item ? text_of(item->text()) : "");
    }
    ojson box = nullptr;
    if (auto* modal = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ojson buttons = ojson::array();
        for (QAbstractButton* b : modal->buttons()) {
            buttons.push_back(button_text(b));
        }
        box = {{"title", text_of(modal->windowTitle())},
               {"text", text_of(modal->text())},
               {"buttons", buttons}};
    }
    return {{"page", ui.stackedWidget->currentIndex()},
            {"boot_overlay", boot_text(fe)},
            {"sidebar", ui.sidebar_enabled},
            {"home", home},
            {"live", live},
            {"dtc", dtc},
            {"dtc_overlay", overlay_text(ui.page_4)},
            {"settings_overlay", overlay_text(ui.page_6)},
            {"can_rows", ui.tblCan->rowCount()},
            {"home_rows", ui.tblHome->rowCount()},
            {"live_status", live_status},
            {"update_overlay", overlay_text(ui.page_5)},
            {"progress", progress_of(fe.window)},
            {"mqtt", state_name(fe.mqtt_thread.state())},
            {"box", box},
            {"indicator", indicator_of(ui)}};
}

// One entry per message from app, taken after the boot sequence and the router had it.
ojson g_history = ojson::array();

void record_boot_step(FrontEnd& fe, const MqttMessage& message) {
    ojson word = nullptr;
    if (message.kind == MqttMessage::Kind::Json && message.json.is_object()) {
        const auto data = message.json.find("DATA");
        if (data != message.json.end() && data->is_object()) {
            const auto msg = data->find("msg");
            if (msg != data->end() && msg->is_string()) {
                word = *msg;
            }
        }
    }
    if (word.is_null()) {
        return;  // payload replies (DTC, live) do not move the boot screens
    }
    g_history.push_back({{"word", word},
                         {"page", fe.ui.stackedWidget->currentIndex()},
                         {"overlay", boot_text(fe)},
                         {"sidebar", fe.ui.sidebar_enabled},
                         {"indicator", indicator_of(fe.ui)}});
}

// How late the event loop runs a timer due every kProbeMs: a handler that holds the
// loop for t ms makes the next round come about t ms late.
class LagProbe {
public:
    static constexpr int kProbeMs = 5;
    LagProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            const qint64 late = now - last_ - qint64{kProbeMs} * 1000000;
            worst_ = std::max(worst_, late);
            last_ = now;
            ++rounds_;
        });
        clock_.start();
        last_ = clock_.nsecsElapsed();
        timer_.start(kProbeMs);
    }
    // Worst lateness and rounds since the last take.
    ojson take() {
        ojson out = {{"lag_ms", static_cast<double>(worst_) / 1e6}, {"rounds", rounds_}};
        worst_ = 0;
        rounds_ = 0;
        return out;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
    long rounds_ = 0;
};

LagProbe* g_lag = nullptr;

// Answer lines of commands run by "later"; they do not count as answers.
void log_later(const ojson& reply) {
    log_line("@@later " + to_wire(reply));
}

ojson run_command(FrontEnd& fe, const std::string& line);

ojson do_state(FrontEnd& fe, const std::string&) {
    return state_of(fe);
}

ojson do_click(FrontEnd& fe, const std::string& arg) {
    QListWidgetItem* item = fe.ui.listWidget->item(std::stoi(arg));
    if (!item) {
        return {{"error", "no such row"}};
    }
    // Press and release on the row, as a finger does: the list selects the row and
    // emits its click, so the same handlers run as on the screen.
    QWidget* viewport = fe.ui.listWidget->viewport();
    const QPointF at = fe.ui.listWidget->visualItemRect(item).center();
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    }
    return {{"ok", true}, {"current_row", fe.ui.listWidget->currentRow()}};
}

ojson do_press(FrontEnd& fe, const std::string& arg) {
    const auto toggles = fe.ui.page_2->findChildren<ToggleButton*>();
    const int i = std::stoi(arg);
    if (i < 0 || i >= toggles.size()) {
        return {{"error", "no such switch"}};
    }
    ToggleButton* t = toggles.at(i);
    const QPointF at(t->width() / 2.0, t->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, t->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(t, &press);
    return {{"ok", true}};
}

ojson do_button(FrontEnd& fe, const std::string& arg) {
    for (QPushButton* b : fe.ui.page_4->findChildren<QPushButton*>()) {
        if (text_of(b->text()) == arg) {
            b->click();
            return {{"ok", true}, {"enabled", b->isEnabled()}};
        }
    }
    return {{"error", "no such button"}};
}

ojson do_tap(FrontEnd& fe, const std::string& arg) {
    for (QAbstractButton* b :
         fe.window.findChildren<QAbstractButton*>(QString::fromStdString(arg))) {
        if (b->isVisible()) {
            const bool enabled = b->isEnabled();
            b->click();
            return {{"ok", true}, {"enabled", enabled}};
        }
    }
    return {{"error", "no visible button " + arg}};
}

ojson do_set(FrontEnd& fe, const std::string& arg) {
    const auto gap = arg.find(' ');
    auto* edit = fe.window.findChild<QLineEdit*>(QString::fromStdString(arg.substr(0, gap)));
    if (edit == nullptr) {
        return {{"error", "no line edit " + arg.substr(0, gap)}};
    }
    edit->setText(gap == std::string::npos ? QString()
                                           : QString::fromStdString(arg.substr(gap + 1)));
    return {{"ok", true}};
}

ojson do_choose(FrontEnd& fe, const std::string& arg) {
    const auto gap1 = arg.find(' ');
    const auto gap2 = gap1 == std::string::npos ? gap1 : arg.find(' ', gap1 + 1);
    if (gap2 == std::string::npos) {
        return {{"error", "choose <table> <row> <text>"}};
    }
    auto* table = fe.window.findChild<QTableWidget*>(QString::fromStdString(arg.substr(0, gap1)));
    if (table == nullptr) {
        return {{"error", "no table " + arg.substr(0, gap1)}};
    }
    auto* combo = qobject_cast<QComboBox*>(
        table->cellWidget(std::stoi(arg.substr(gap1 + 1, gap2 - gap1 - 1)), 2));
    const int index = combo ? combo->findText(QString::fromStdString(arg.substr(gap2 + 1))) : -1;
    if (index < 0) {
        return {{"error", "no such choice"}};
    }
    combo->setCurrentIndex(index);
    return {{"ok", true}};
}

ojson do_shot(FrontEnd& fe, const std::string& arg) {
    const bool saved = fe.window.grab().save(QString::fromStdString(arg), "PNG");
    return {{"ok", saved}};
}

ojson do_answer(FrontEnd&, const std::string& arg) {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
        return {{"error", "no message box open"}};
    }
    for (QAbstractButton* b : box->buttons()) {
        if (button_text(b) == arg) {
            // A click ends the box's nested loop once this handler returns.
            b->click();
            return {{"ok", true}, {"title", text_of(box->windowTitle())}};
        }
    }
    return {{"error", "no button " + arg + " in the box " + text_of(box->windowTitle())}};
}

ojson do_later(FrontEnd& fe, const std::string& arg) {
    QTimer::singleShot(0, &fe.window, [&fe, arg] {
        try {
            log_later(run_command(fe, arg));
        } catch (const std::exception& e) {
            log_later({{"error", e.what()}});
        }
    });
    return {{"ok", true}};
}

// The settings tables as drawn now: what does not read whole, and the fonts used.
ojson do_fits(FrontEnd& fe, const std::string&) {
    Ui_Form& ui = fe.ui;
    ojson cut = ojson::array();
    for (QTableWidget* table : {ui.tblLive, ui.tblCan, ui.tblDtc, ui.tblHome}) {
        for (const QString& part : cut_parts(table)) {
            cut.push_back(text_of(part));
        }
    }
    const QFontInfo header(ui.tblLive->horizontalHeaderItem(1)->font());
    return {{"cut", cut},
            {"platform", text_of(QGuiApplication::platformName())},
            {"header_family", text_of(header.family())},
            {"header_px", header.pixelSize()},
            {"app_px", QFontInfo(QApplication::font()).pixelSize()}};
}

ojson do_tiles(FrontEnd& fe, const std::string&) {
    return {{"tiles", fe.ui.page_4->findChildren<QFrame*>("dtcTile").size()}};
}

ojson do_lag(FrontEnd&, const std::string&) {
    if (!g_lag) {
        return {{"error", "unknown command"}};
    }
    return g_lag->take();
}

ojson do_history(FrontEnd&, const std::string&) {
    ojson out = ojson::array();
    std::swap(out, g_history);
    return {{"history", out}};
}

struct Verb {
    const char* name;
    ojson (*run)(FrontEnd& fe, const std::string& arg);
};
constexpr Verb kVerbs[] = {
    {"state", do_state},   {"click", do_click},     {"press", do_press},   {"button", do_button},
    {"tap", do_tap},       {"set", do_set},         {"choose", do_choose}, {"shot", do_shot},
    {"answer", do_answer}, {"later", do_later},     {"fits", do_fits},     {"tiles", do_tiles},
    {"lag", do_lag},       {"history", do_history},
};

ojson run_command(FrontEnd& fe, const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    for (const Verb& v : kVerbs) {
        if (verb == v.name) {
            return v.run(fe, arg);
        }
    }
    return {{"error", "unknown command"}};
}

// Answers share standard output with the log, whole lines under its lock; the
// marker tells them apart.
void answer(const ojson& reply) {
    log_line("@@ " + to_wire(reply));
}

// Lines from standard input, each run as a command and answered.
class CommandReader {
public:
    explicit CommandReader(FrontEnd& fe) : fe_(fe), input_(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&input_, &QSocketNotifier::activated, [this] { read_some(); });
    }

private:
    void read_some() {
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) {
                std::fprintf(stderr, "ui_driver: read standard input: %s\n", std::strerror(errno));
                QCoreApplication::exit(1);
            }
            return;
        }
        if (n == 0) {  // the test closed its end
            QCoreApplication::quit();
            return;
        }
        pending_.append(buf, static_cast<size_t>(n));
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            try {
                answer(run_command(fe_, line));
            } catch (const std::exception& e) {
                answer({{"error", e.what()}});
            }
        }
    }

    FrontEnd& fe_;
    QSocketNotifier input_;
    std::string pending_;
};

}  // namespace

int main(int argc, char* argv[]) {
    FrontEndProcess process(argc, argv);
    FrontEnd& front_end = process.front_end;
    // Connected after the front end's own handlers, so each entry shows the screen
    // the boot sequence left for that message.
    QObject::connect(&front_end.mqtt_bridge, &MQTTBridge::message_received, &front_end.window,
                     [&front_end](const MqttMessage& m) { record_boot_step(front_end, m); });

    LagProbe lag;
    g_lag = &lag;
    CommandReader reader(front_end);
    answer({{"ready", true}});
    return process.run();
}
