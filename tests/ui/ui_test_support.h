// Helpers of the shell's widget tests: a publish capture, a log capture, a
// temporary configuration folder and screenshots under the build tree.
#pragma once

#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "station_test_main.h"
#include "ui/base/log.h"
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

// Collects the log lines written while it exists.
class LogCapture {
public:
    LogCapture() {
        set_log_sink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { set_log_sink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int count(const std::string& needle) const {
        int n = 0;
        for (const auto& l : lines()) {
            n += l.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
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

inline bool save_screenshot(QWidget* widget, const QString& name) {
    if (!QDir().mkpath(QStringLiteral(SCREENSHOT_DIR))) {
        return false;
    }
    const QPixmap shot = widget->grab();
    return !shot.isNull() && shot.save(QStringLiteral(SCREENSHOT_DIR "/") + name, "PNG");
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
