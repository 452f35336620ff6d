#pragma once

// The download progress dialog of the update flow: "Downloading Update", one line of text
// and a bar from 0 to 100 %, application modal and centred on the window. It has no close
// button and Escape does not close it either, so that only the flow ends it.

#include <QDialog>

class QKeyEvent;
class QProgressBar;
class QWidget;

class ProgressDialog : public QDialog {
public:
    // A hidden dialog with the bar at 0, a child of window placed over its middle.
    explicit ProgressDialog(QWidget& window);

    QProgressBar* bar() const { return bar_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QProgressBar* bar_ = nullptr;
};
