/*
 * Checks the shape of a message from app and hands it to at most one of the status, DTC and live
 * handlers, chosen by TYP and CMD. The words "DTC_CLEARED" and "SAVSUC" act on overlays before
 * that, and their message still goes on to be routed. Status messages set the ECU presence flag
 * and recolour the indicator; the flag is kept outside this class, so it is read afresh through
 * get_fi.
 */
#include "ui/shell/shell.h"

#include <QPushButton>
#include <QString>
#include <exception>
#include <stdexcept>

#include "ui/base/log.h"
#include "ui/pages/dtc/dynamic_DTCpage.h"
#include "ui/settings/settings.h"
#include "ui/window/styles.h"
#include "ui/window/ui_loader_page.h"

namespace {

// Equality by keys and values, whatever the member order.
bool same_message(const ojson& a, const ojson& b) {
    // nlohmann::json keeps its keys sorted, so {"a":1,"b":2} and {"b":2,"a":1} compare equal after
    // the trip through text.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

}  // namespace

std::optional<std::string> status_word(const ojson& message) {
    // On a message that is not an object find gives end(), so the result is empty rather than an
    // exception. Navigation relies on this, as it passes messages on unchecked.
    auto data = message.find("DATA");
    if (data == message.end() || !data->is_object()) {
        return std::nullopt;
    }
    auto msg = data->find("msg");
    if (msg == data->end() || !msg->is_string()) {
        return std::nullopt;
    }
    return msg->get<std::string>();
}

void onNoECU(Ui_Form& ui, int ecu_state) {
    ui.btnIndicater->setStyleSheet(ecu_state == 0 ? onECU : NoECU);
}

Shell::Shell(Ui_Form& ui_, ShellPages& pages_) : ui(ui_), pages(pages_) {}

int Shell::indicator_state() const {
    return get_fi();
}

void Shell::on_status(const ojson& message, const std::optional<std::string>& word) {
    // A missing "ERROR" becomes null, which equals neither 0 nor 1: the flag then stays as it is
    // and the indicator is redrawn from it.
    const ojson error = message.value("ERROR", ojson());
    const bool lost = error == 1 && word == "NOECU";
    const bool present = error == 0 && word == "ECU";
    // A repeat is dropped unless it contradicts the flag, which "MODEDETECTED"
    // also sets without passing here.
    const bool changes_flag = (lost && get_fi() != 1) || (present && get_fi() != 0);
    // Example: "NOECU" sets the flag to 1 and something else then sets it to 0. The same "NOECU"
    // again is a repeat, but changes_flag is true, so it is handled and the flag returns to 1.
    if (last_noecu_data && same_message(*last_noecu_data, message) && !changes_flag) {
        return;
    }
    last_noecu_data = message;
    if (lost) {
        set_fi(1);
    } else if (present) {
        set_fi(0);
    }
    onNoECU(ui, indicator_state());
}

void Shell::handle_mqtt_data(const ojson& message) {
    try {
        if (!message.is_object()) {
            throw std::runtime_error("message is not a JSON object");
        }
        auto data = message.find("DATA");
        if (data != message.end() && !data->is_object()) {
            throw std::runtime_error("\"DATA\" is not an object");
        }
        // These lookups throw on anything but an object, hence the check above. A missing TYP or
        // CMD becomes null, matches no branch and leaves the message unrouted.
        const ojson typ = message.value("TYP", ojson());
        const ojson cmd = message.value("CMD", ojson());
        const std::optional<std::string> word = status_word(message);

        if (word == "DTC_CLEARED" && pages.dtc_show_loading) {
            pages.dtc_show_loading("clearing dtc codes..");
        }
        if (word == "SAVSUC") {
            S_hide_loading(ui.page_6, ui);
        }
        if (typ == 1 && cmd == 0) {
            on_status(message, word);
            return;
        }
        // A clear that app could not do ("NORES" for command 4) ends the DTC page's wait.
        if (typ == 1 && (cmd == 1 || (cmd == 4 && message.value("ERROR", ojson()) == 1))) {
            if (pages.dtc_response) {
                pages.dtc_response(message);
            }
            return;
        }
        if (typ == 1 && cmd == 2) {
            if (pages.live_response) {
                pages.live_response(message);
            }
            return;
        }
    } catch (const std::exception& e) {
        log_line(std::string("[Main] Error in handle_mqtt_data: ") + e.what());
    }
}
