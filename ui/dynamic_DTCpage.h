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

#include "json_text.h"
#include "paths.h"

class InfoPage;
class LoadingWindow;
class MqttPublisher;
class QLabel;
class QPushButton;
class QTimer;
class QWidget;
class Ui_Form;

// ECU presence flag: 0 while an ECU answers, 1 when none does; starts at 0.
// Set by the router from the "ECU"/"NOECU" status, read before asking for codes.
void set_fi(int value);
int get_fi();

class DynamicDTCPage : public QObject {
    Q_OBJECT
public:
    // Builds the buttons and layouts on page; sends nothing.
    DynamicDTCPage(QWidget* page, MqttPublisher& client, Ui_Form& ui, StationPaths paths = {});

    // 0: read the codes; 1: the clearing overlay.
    void load_dtc_info(int isClearDtc);
    // One message from app; only TYP 1 / CMD 1 is used.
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

signals:
    void dtc_data_received(const QStringList& dtc_list);
};
