// Animated on/off switch of the home tiles and the live settings table.
#pragma once

#include <QPropertyAnimation>
#include <QWidget>
#include <functional>

class QMouseEvent;

class ToggleButton : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int circle_position READ get_circle_position WRITE set_circle_position)

public:
    explicit ToggleButton(QWidget* parent = nullptr);

    bool isChecked() const { return _checked; }
    // A different value is stored and animated; the same value puts the knob in place at once.
    void setChecked(bool value);
    // Slides the knob from where it is to the place of the present state.
    void start_animation();

    int get_circle_position() const { return _circle_position; }
    void set_circle_position(int pos);

    // An owner that handles presses itself (the home tiles) installs a handler here: a press
    // then runs the handler instead of flipping the switch.
    void set_press_handler(std::function<void(QMouseEvent*)> handler);

    QPropertyAnimation* animation() const { return anim; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int knob_target() const;

    bool _checked = false;
    int _circle_position = 3;
    QPropertyAnimation* anim = nullptr;
    std::function<void(QMouseEvent*)> press_handler;
};
