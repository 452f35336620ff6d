/*
 * Shows a small application-modal box with a 0 to 100 bar, centred on the window, which the Escape
 * key does not close.
 */
#include "ui/update/progress_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

namespace {

constexpr int kProgressWidth = 400;
constexpr int kProgressHeight = 120;
constexpr int kProgressMargin = 20;
constexpr int kProgressSpacing = 12;

// Half of v rounded down, also for a negative v.
int floor_half(int v) {
    // Integer division cuts toward zero, so a negative v is lowered by one first: -5 gives -6 / 2
    // = -3, and -4 gives -5 / 2 = -2.
    return (v - (v < 0 ? 1 : 0)) / 2;
}

}  // namespace

ProgressDialog::ProgressDialog(QWidget& window)
    : QDialog(&window, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle("Downloading Update");
    setFixedSize(kProgressWidth, kProgressHeight);
    setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kProgressMargin, kProgressMargin, kProgressMargin, kProgressMargin);
    layout->setSpacing(kProgressSpacing);
    auto* label = new QLabel("Downloading update, please wait...", this);
    label->setAlignment(Qt::AlignCenter);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(true);
    layout->addWidget(label);
    layout->addWidget(bar_);
    // For a window 1024 wide the offset is (1024 - 400) / 2 = 312; one narrower than the box gives
    // a negative offset.
    move(window.x() + floor_half(window.width() - kProgressWidth),
         window.y() + floor_half(window.height() - kProgressHeight));
}

void ProgressDialog::keyPressEvent(QKeyEvent* event) {
    // QDialog would reject the dialog on Escape, so the key is consumed here.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
