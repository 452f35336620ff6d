/*
 * Draws the switch and moves its knob with a property animation whose steps go through
 * set_circle_position, which stores the knob's left edge and asks for a repaint. The state changes
 * at once and the knob follows, so the track takes its new colour before the slide ends. Presses
 * and setChecked share start_animation.
 */
#include "ui/window/toggle_button.h"

#include <QColor>
#include <QEasingCurve>
#include <QMouseEvent>
#include <QPainter>
#include <utility>

namespace {
constexpr int kKnobInset = 3;  // gap between the knob and the track's edge, pixels
constexpr int kAnimationMs = 300;
}  // namespace

ToggleButton::ToggleButton(QWidget* parent)
    : QWidget(parent), anim(new QPropertyAnimation(this, "circle_position", this)) {
    setFixedSize(60, 25);
    anim->setDuration(kAnimationMs);
    anim->setEasingCurve(QEasingCurve::OutBounce);
}

int ToggleButton::knob_target() const {
    // Checked gives 60 - 25 + 3 = 38; the 19 pixel knob then ends at 57, the same gap as on the
    // left.
    return _checked ? width() - height() + kKnobInset : kKnobInset;
}

void ToggleButton::set_circle_position(int pos) {
    _circle_position = pos;
    update();
}

void ToggleButton::start_animation() {
    anim->stop();
    // Starting from the current place lets a reversal in mid-slide go on without a jump.
    anim->setStartValue(_circle_position);
    anim->setEndValue(knob_target());
    anim->start();
}

void ToggleButton::setChecked(bool value) {
    if (value != _checked) {
        _checked = value;
        start_animation();
        return;
    }
    // A slide still running would overwrite the position set below.
    anim->stop();
    _circle_position = knob_target();
    update();
}

void ToggleButton::set_press_handler(std::function<void(QMouseEvent*)> handler) {
    press_handler = std::move(handler);
}

void ToggleButton::mousePressEvent(QMouseEvent* event) {
    if (press_handler) {
        press_handler(event);
        return;
    }
    _checked = !_checked;
    start_animation();
    update();
    QWidget::mousePressEvent(event);
}

void ToggleButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_checked ? QColor(0, 200, 0) : QColor(180, 180, 180));
    const qreal r = height() / 2.0;
    p.drawRoundedRect(rect(), r, r);
    p.setBrush(Qt::white);
    const int d = height() - 2 * kKnobInset;
    p.drawEllipse(_circle_position, kKnobInset, d, d);
}
