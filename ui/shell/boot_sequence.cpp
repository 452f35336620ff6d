/*
 * Moves the loading overlay according to status words and passes the remaining messages to router.
 * on_first_mqtt first offers a word to on_progress_word, which consumes it or declines; declined
 * messages go through before_routing, which closes the overlay and unlocks the controls before
 * router sees them. loading_closed is shared between these steps: "GOTECU" clears it and the next
 * routed message sets it again. prepare_window creates the overlay that the later steps reuse.
 */
#include "ui/shell/boot_sequence.h"

#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include "ui/base/log.h"
#include "ui/pages/dtc/dynamic_DTCpage.h"
#include "ui/pages/info/ecu_info_page.h"
#include "ui/shell/shell.h"
#include "ui/window/sidebar.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"

// All four arguments are held by reference and must outlive this object. Callbacks put into pages
// later are therefore seen here.
BootSequence::BootSequence(QWidget& window_, Ui_Form& ui_, ShellPages& pages_, EcuInfoPage& info_)
    : window(window_), ui(ui_), pages(pages_), info(info_) {}

BootSequence::~BootSequence() {
    // A detached overlay is ours; an attached one would go with its page.
    delete loading.data();
}

void BootSequence::prepare_window() {
    window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window.show();

    set_sidebar_items_enabled(ui, false);
    ui.btnSetting->setEnabled(false);
    ui.sidebar_enabled = false;

    loading = new LoadingWindow(kPageOverlayWidth, kPageOverlayHeight, kPageOverlayBackground);
    loading->attach_to(ui.page);
    loading->set_message("Connecting to ECU....");
    ui.stackedWidget->setCurrentWidget(ui.page);
    loading->show_page();
    loading_closed = false;
}

void BootSequence::ENSettingFirst() {
    if (Oflg == 1) {
        Oflg = 0;
        ui.btnSetting->setEnabled(true);
    }
}

void BootSequence::close_overlay() {
    if (loading) {
        loading->hide_page();
        // The overlay is kept, not deleted, so that "GOTECU" can attach it again.
        loading->detach();
    }
}

// Sidebar items, settings button and click gate are opened together; enabled items alone would not
// be enough if the gate stayed shut.
void BootSequence::unlock_for_use() {
    set_sidebar_items_enabled(ui, true);
    ui.btnSetting->setEnabled(true);
    ui.sidebar_enabled = true;
}

void BootSequence::close_to_home(Return how) {
    close_overlay();
    if (how == Return::Full) {
        // Only Full marks the screen as closed; HomeOnly leaves the flag alone.
        loading_closed = true;
        unlock_for_use();
    }
    ui.stackedWidget->setCurrentWidget(ui.page_2);
    if (pages.load_sensors) {
        pages.load_sensors();
    }
    if (how == Return::Full) {
        info.loadinfo();
    }
}

void BootSequence::close_after_save() {
    close_overlay();
    unlock_for_use();
}

bool BootSequence::on_progress_word(const std::optional<std::string>& word) {
    const bool home_current = ui.stackedWidget->currentWidget() == ui.page_2;
    if (word == "GOTECU") {
        // Reconnecting takes over the screen only from the home page. On another page the word is
        // still consumed, with nothing shown or locked.
        if (home_current && loading) {
            loading->attach_to(ui.page_2);
            loading->show_page("Connecting to ECU...");
            loading_closed = false;
            set_sidebar_items_enabled(ui, false);
            ui.listWidget->repaint();
            ui.btnSetting->setEnabled(false);
            ui.sidebar_enabled = false;
        }
        return true;
    }
    if (word == "MODEDETECTED") {
        // An ECU answered: it counts as present until app reports it lost.
        set_fi(0);
        // Reads back the state just stored, so the indicator is drawn from the shared value.
        onNoECU(ui, get_fi());
        if (home_current && loading) {
            loading->set_message("Getting ECU Information...");
        }
        return true;
    }
    if (word == "GOTINFO") {
        if (home_current && loading) {
            loading->set_message("Getting PID...");
        }
        return true;
    }
    return false;
}

// Order matters on the first routed message: Full closes and unlocks, then HomeOnly rebuilds home,
// so load_sensors runs twice and loadinfo once. After a reconnect only Full runs.
void BootSequence::before_routing(const std::optional<std::string>& word) {
    if (word == "ECU" || word == "NOECU") {
        set_sidebar_items_enabled(ui, true);
        ui.sidebar_enabled = true;
    }
    if (!loading_closed) {
        close_to_home(Return::Full);
        log_line("[Main] Boot overlay closed on '" + word.value_or("") + "'");
    }
    if (!routed_once) {
        routed_once = true;
        close_to_home(Return::HomeOnly);
    }
    // Comes last and also applies when the overlay is already closed; closing it again is harmless
    // to the flags, as close_after_save changes neither.
    if (word == "SAVSUC") {
        close_after_save();
    }
}

void BootSequence::on_first_mqtt(const MqttMessage& message) {
    // Runs before the filter, so even a plain text message enables the settings button the first
    // time.
    ENSettingFirst();
    // Text, bytes, arrays and a "DATA" that is not an object go no further.
    if (message.kind != MqttMessage::Kind::Json || !message.json.is_object()) {
        return;
    }
    const ojson& json = message.json;
    auto data = json.find("DATA");
    if (data != json.end() && !data->is_object()) {
        return;
    }
    const std::optional<std::string> word = status_word(json);
    if (on_progress_word(word)) {
        return;
    }
    // Must precede router, so that page handlers run after the overlay is gone and home has been
    // rebuilt.
    before_routing(word);
    if (router) {
        router(json);
    }
}
