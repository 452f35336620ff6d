// Saves a picture of a widget under the build tree for review.
#pragma once

#include <QDir>
#include <QPixmap>
#include <QString>
#include <QWidget>

inline bool save_screenshot(QWidget* widget, const QString& name) {
    if (!QDir().mkpath(QStringLiteral(SCREENSHOT_DIR))) {
        return false;
    }
    const QPixmap shot = widget->grab();
    return !shot.isNull() && shot.save(QStringLiteral(SCREENSHOT_DIR "/") + name, "PNG");
}
