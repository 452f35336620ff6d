// Saves pictures of widgets under the build tree (SCREENSHOT_DIR) for review.
#pragma once

#include <QDir>
#include <QPainter>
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

// Saves the window with a top-level widget (a box, a dialog) drawn where it stands: a
// window's own picture leaves out the windows above it. A null top saves the window alone.
inline bool save_screenshot_with(QWidget* window, QWidget* top, const QString& name) {
    QPixmap shot = window->grab();
    if (top != nullptr) {
        QPainter painter(&shot);
        painter.drawPixmap(top->pos() - window->pos(), top->grab());
    }
    return QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)) &&
           shot.save(QStringLiteral(SCREENSHOT_DIR "/") + name, "PNG");
}
