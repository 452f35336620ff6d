#pragma once

// The boot sequence: the connecting screen at start and the reconnect screen over
// the home page, driven by app's status words. Every message from app passes here
// first and then goes on to the router. It owns the boot overlay and every flag
// about it; the router below it never touches the overlay. GUI thread only.

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>

#include "common/json_text.h"
#include "ui/net/mqtt.h"
#include "ui/window/loading.h"

class EcuInfoPage;
class QWidget;
class Ui_Form;
struct ShellPages;

class BootSequence : public QObject {
    Q_OBJECT
public:
    BootSequence(QWidget& window, Ui_Form& ui, ShellPages& pages, EcuInfoPage& info);
    ~BootSequence() override;

    // Start-up: frameless window shown, sidebar gate closed, the overlay
    // "Connecting to ECU...." over the connecting page.
    void prepare_window();
    // Every message from app: the status words that move the boot screens, then
    // the router.
    void on_first_mqtt(const MqttMessage& message);
    void ENSettingFirst();

    // Where messages go after the boot sequence (the router).
    std::function<void(const ojson&)> router;

    LoadingWindow* boot_overlay() const { return loading.data(); }
    bool settings_first_pending() const { return Oflg == 1; }

private:
    // The two ways the overlay closes onto the home page. Full: the boot or
    // reconnect screen ends (sidebar and settings button unlocked, the home page
    // rebuilt, the information page refilled). HomeOnly: the once-per-run close on
    // the first routed message (overlay gone, home page rebuilt).
    enum class Return { Full, HomeOnly };
    void close_to_home(Return how);
    // "SAVSUC": the overlay goes and the sidebar opens; the page stays.
    void close_after_save();
    void close_overlay();
    void unlock_for_use();
    // "GOTECU", "MODEDETECTED" and "GOTINFO" move the overlay and end the message's
    // way here. True when word was one of them.
    bool on_progress_word(const std::optional<std::string>& word);
    // What happens to the overlay as a message goes on to the router.
    void before_routing(const std::optional<std::string>& word);

    QWidget& window;
    Ui_Form& ui;
    ShellPages& pages;
    EcuInfoPage& info;
    QPointer<LoadingWindow> loading;  // the boot overlay, reused for every reconnect
    int Oflg = 1;
    bool loading_closed = false;  // false while the boot or reconnect overlay is up
    // Once per run, independent of loading_closed: the first message routed closes
    // the overlay and rebuilds the home page once more.
    bool routed_once = false;
};
