// Helpers of the shell's widget tests: a publish capture, a log capture, the window of one
// case with its temporary configuration folder, readers of the tile grids and screenshots
// under the build tree.
#pragma once

#include <QFile>
#include <QGridLayout>
#include <QList>
#include <QScrollArea>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "screenshot.h"
#include "station_test_main.h"
#include "ui/base/paths.h"
#include "ui/net/mqtt.h"
#include "ui/window/ui_loader_page.h"

class CapturePublisher : public MqttPublisher {
public:
    bool publish(const std::string& topic, const std::string& payload, int qos,
                 bool retain) override {
        sent.push_back({topic, payload, qos, retain});
        return true;
    }
    struct Sent {
        std::string topic;
        std::string payload;
        int qos;
        bool retain;
    };
    std::vector<Sent> sent;

    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const auto& s : sent) {
            out.push_back(s.payload);
        }
        return out;
    }
};

inline bool write_text(const QString& path, const std::string& text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    return f.write(text.data(), static_cast<qint64>(text.size())) ==
           static_cast<qint64>(text.size());
}

inline std::string read_text(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return "<missing>";
    }
    return f.readAll().toStdString();
}

inline MqttMessage json_message(const std::string& text) {
    MqttMessage m;
    m.kind = MqttMessage::Kind::Json;
    m.json = ojson::parse(text);
    return m;
}

// A status message as app prints it.
inline MqttMessage status(const std::string& word, int error = 0, int cmd = 0) {
    return json_message("{\"TYP\":1,\"CMD\":" + std::to_string(cmd) + ",\"ERROR\":" +
                        std::to_string(error) + ",\"DATA\":{\"msg\":\"" + word + "\"}}");
}

// The configuration, ECU information, version and credentials files in a test's folder;
// the DTC documents stay where the station keeps them.
inline StationPaths station_files_in(const QTemporaryDir& dir) {
    StationPaths paths;
    paths.config = dir.filePath("config.json").toStdString();
    paths.ecu_info = dir.filePath("ecu_info.json").toStdString();
    paths.version = dir.filePath("version.json").toStdString();
    paths.credentials = dir.filePath("log.json").toStdString();
    return paths;
}

// The window of one case: the station's form on it, a publish capture, a log capture and a
// temporary folder. A widget test derives from it after QObject, makes the parts in init()
// in the order the case needs and drops them in cleanup().
template <class Publisher = CapturePublisher>
class WindowFixture {
protected:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<Ui_Form> ui;
    std::unique_ptr<Publisher> client;

    // A fresh temporary folder; false when it cannot be made.
    bool make_dir() {
        dir = std::make_unique<QTemporaryDir>();
        return dir->isValid();
    }

    void capture_log() { log = std::make_unique<LogCapture>(); }

    // A new window with the station's form set up on it, and a new publish capture.
    void make_window() {
        window = std::make_unique<QWidget>();
        ui = std::make_unique<Ui_Form>();
        ui->setupUi(window.get());
        client = std::make_unique<Publisher>();
    }

    // Shows the window; false when it is not on the screen in time.
    bool show_window() {
        window->show();
        return QTest::qWaitForWindowExposed(window.get());
    }

    // Drops the window with its form, then the captures and the folder.
    void drop_window() {
        window.reset();
        ui.reset();
        client.reset();
        log.reset();
        dir.reset();
    }
};

// The scroll area a page holds as its only item, or null.
inline QScrollArea* only_scroll_area(const QWidget* page) {
    QLayout* outer = page->layout();
    if (outer == nullptr || outer->count() != 1) {
        return nullptr;
    }
    return qobject_cast<QScrollArea*>(outer->itemAt(0)->widget());
}

// The grid laid on a scroll area's widget, or null.
inline QGridLayout* scroll_grid(const QScrollArea* area) {
    if (area == nullptr || area->widget() == nullptr) {
        return nullptr;
    }
    return qobject_cast<QGridLayout*>(area->widget()->layout());
}

// A widget of a grid with the cell it stands in.
struct GridCell {
    int row;
    int column;
    QWidget* widget;
};

// The widgets of a grid in its order; none for a null grid.
inline QList<GridCell> grid_cells(const QGridLayout* grid) {
    QList<GridCell> out;
    if (grid == nullptr) {
        return out;
    }
    for (int i = 0; i < grid->count(); ++i) {
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(i, &row, &column, &rows, &columns);
        out.push_back({row, column, grid->itemAt(i)->widget()});
    }
    return out;
}
