#pragma once

// DTC page (page_4): reads the codes through app, shows one tile per code grouped
// by kind with its description, clears them after a confirmation, and opens a
// code's document (double-click on its tile) or the make's wiring diagram.

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <string>

#include "common/json_text.h"
#include "ui/base/paths.h"

class InfoPage;
class LoadingWindow;
class MqttPublisher;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QWidget;
class Ui_Form;

// ECU presence flag: 0 while an ECU answers, 1 when none does. It starts at 1: no ECU
// is known until app reports one ("MODEDETECTED" or "ECU"); "NOECU" sets it back.
// The ECU indicator shows it and the DTC page reads it before asking for codes. This
// module holds the one copy; the router ("ECU"/"NOECU") and the boot sequence
// ("MODEDETECTED") write it, the indicator and the DTC page read it.
void set_fi(int value);
int get_fi();

// Object names of the overlay's two timers (children of the DynamicDTCPage).
inline constexpr char kDtcLoadingTimerName[] = "_loading_timer";      // single shot
inline constexpr char kDtcCountdownTimerName[] = "_countdown_timer";  // 1 s, repeating

// Kind words of the tiles.
inline constexpr char kDtcKindStored[] = "Stored";
inline constexpr char kDtcKindPending[] = "Pending";
inline constexpr char kDtcKindPermanent[] = "Permanent";

// The page's verdicts besides the codes. Only a reply in which every kind was read and
// none held a code says "No DTC found"; only a clear that app confirmed says "cleared".
inline constexpr char kDtcNoneFound[] = "No DTC found";
inline constexpr char kDtcNoAnswer[] = "ECU did not answer";
inline constexpr char kDtcCleared[] = "Cleared DTC codes...";
inline constexpr char kDtcClearNotConfirmed[] = "Clear not confirmed";
// How long a read or a clear waits for app's reply: a silent ECU costs app three
// 10 s waits before it reports, so the overlay outlasts them.
inline constexpr int kDtcReplyTimeoutMs = 40000;

class DynamicDTCPage : public QObject {
    Q_OBJECT
public:
    // Builds the buttons and layouts on page; sends nothing.
    DynamicDTCPage(QWidget* page, MqttPublisher& client, Ui_Form& ui, StationPaths paths = {});

    // 0: read the codes; 1: the clearing overlay.
    void load_dtc_info(int isClearDtc);
    // One message from app: the TYP 1 / CMD 1 reply (codes, or an error status), and the
    // error status of a clear (TYP 1 / CMD 4, "ERROR" 1).
    void on_mqtt_response(const ojson& data);
    void _show_loading(const QString& message = QStringLiteral("Fetching DTC Codes..."),
                       int timeout = 20000);
    void _hide_loading(bool from_timer = false,
                       const QString& message = QStringLiteral("No DTC found"));
    void _update_ui_from_mqtt(const QStringList& dtc_list);
    void _refresh_ui();
    void open_pdf_viewer(const QString& dtc);
    void clear_dtc_action();

    QStringList str_dtc, pnd_dtc, prm_dtc, dtc_data;
    // Kind words of the kinds the last reply could not read, in reply order.
    QStringList failed_kinds;

    // The page's widgets, built once by the constructor.
    QWidget* const page;
    QWidget* content_widget = nullptr;  // carries the tile grid, the overlay and the label
    QVBoxLayout* content_layout = nullptr;
    QPushButton* read_button = nullptr;   // "Read DTC"
    QPushButton* clear_button = nullptr;  // "Clear DTC"
    QPushButton* wire_button = nullptr;   // "Wire Diagram"
    QFont tile_font;

    // The DTC overlay while it is up.
    QPointer<LoadingWindow> loading_overlay;
    bool loading_active = false;
    QPointer<QTimer> _loading_timer;
    QPointer<QTimer> _countdown_timer;

    QPointer<QLabel> no_dtc_label;
    QPointer<QLabel> failed_label;  // "... codes could not be read", above the tiles
    QPointer<InfoPage> info_page;   // the document viewer last opened

signals:
    void dtc_data_received(const QStringList& dtc_list);

protected:
    // Keeps the verdict label centred when the content widget gets its size, which may
    // be after the label was shown (the page is made current after its read starts).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A TYP 1 / CMD 1 reply: the three code lists and the kinds that failed, then the
    // tiles or a verdict. Throws on a "DATA" that is not an object.
    void on_read_reply(const ojson& data);
    // The overlay; when its timer runs out the page shows run_out_text.
    void show_overlay(const QString& message, int timeout, const QString& run_out_text);
    void show_verdict(const QString& text, bool clear_enabled);
    void remove_no_dtc_label();
    void show_no_dtc_label(const QString& text);
    void place_no_dtc_label();
    void stop_timers();
    void send(int cmd);
    void set_buttons_enabled(bool enabled);
    // Adds the next batch of tiles to the grid of refresh number generation; schedules
    // the batch after it, if any, for the next turn of the event loop.
    void add_tiles(int generation);
    QWidget* make_tile(const QString& code, const char* kind);

    MqttPublisher& client;
    Ui_Form& ui;
    const StationPaths paths;
    QString loading_message;  // the overlay's message without its countdown
    int seconds_left = 0;
    // The grid being filled, the refresh it belongs to and how many tiles it has.
    QPointer<QWidget> tile_grid;
    int tile_generation = 0;
    int tiles_built = 0;
};
