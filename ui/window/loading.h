// Busy overlay: a turning ring of fading dots with one line of text under it, laid over the
// page that waits for the daemon or the update service.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class DotSpinner : public QWidget {
    Q_OBJECT

public:
    explicit DotSpinner(QWidget* parent = nullptr);

    // Starts the rotation at the given frame rate (interval 1000 / fps ms; 16 ms for fps <= 0).
    void start(int fps = 60);
    void stop();
    // One timer tick: turn by `speed` degrees and repaint.
    void update_spinner();

    int get_angle() const { return angle; }
    bool is_running() const { return timer->isActive(); }
    int interval() const { return timer->interval(); }

    int dot_count = 8;    // number of dots
    int radius = 60;      // distance of the dot centres from the centre, pixels
    int dot_radius = 10;  // radius of one dot, pixels
    int speed = 20;       // degrees per tick

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int angle = 0;  // rotation in degrees, 0 to 359
    QTimer* timer = nullptr;
};

class LoadingWindow : public QWidget {
    Q_OBJECT

public:
    // A plain child overlay of fixed size width x height on the given background colour.
    // It is hidden and has no parent until attach_to; a detached overlay belongs to whoever
    // created it.
    LoadingWindow(int width, int height, const QString& background_color);

    void set_message(const QString& text);
    QString message() const { return label->text(); }

    void start(int fps = 60);
    void stop();

    // Makes `widget` the parent, places the overlay flush right and centred vertically on it,
    // raises, shows and starts the spinner. Nothing happens for none or the present parent.
    void attach_to(QWidget* widget);
    // Stops, hides and leaves the parent; nothing happens when not attached.
    void detach();
    // Sets a non-empty message, shows and starts the spinner.
    void show_page(const QString& message = QString(), int fps = 60);
    // Stops the spinner and hides; stays attached.
    void hide_page();

    QWidget* attached_widget() const { return parent_widget.data(); }

    DotSpinner* spinner = nullptr;
    QLabel* label = nullptr;

protected:
    // Touches on the overlay stop here and never reach what lies beneath it.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPointer<QWidget> parent_widget;
};
