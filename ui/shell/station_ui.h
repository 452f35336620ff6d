#pragma once

// The front end put together: the boot sequence, the router, navigation, the ECU
// information page and the dialog guard over one window. main builds one; the
// widget tests build one with stand-ins in `pages`.

#include <QElapsedTimer>
#include <memory>

#include "ui/base/paths.h"
#include "ui/pages/info/ecu_info_page.h"
#include "ui/shell/boot_sequence.h"
#include "ui/shell/navigation.h"
#include "ui/shell/shell.h"
#include "ui/update/update_client.h"
#include "ui/window/dialog_guard.h"

class MQTTBridge;
class MqttPublisher;
class QWidget;
class Ui_Form;

class StationUi {
public:
    StationUi(QWidget& window, Ui_Form& ui, MqttPublisher& client, StationPaths paths = {});

    // Bridge handlers; connected before the client thread starts so that no
    // early message is lost.
    void connect_bridge(MQTTBridge& bridge);
    // After the pages are installed: availability refresh, buttons, start page.
    void finish_start();

    QWidget& window;
    Ui_Form& ui;
    const StationPaths paths;
    ShellPages pages;
    EcuInfoPage info;
    DialogGuard dialogs;
    BootSequence boot;
    Shell router;
    Navigation nav;
};

// Logs the time from start to the first painted frame of window, once.
void log_first_paint(QWidget& window, QElapsedTimer since_start);

// Makes the one update client of a station and installs it as the shell's
// check_for_update and on_ota_message (the entries keep it alive). Returned for tests.
std::shared_ptr<UpdateClient> install_update_client(StationUi& station, MqttPublisher& client,
                                                    UpdateTimings timings = {});
