#include "ui/window/loading.h"

#include <QColor>
#include <QFont>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "ui/window/ui_loader_page.h"

namespace {
constexpr int kDefaultIntervalMs = 16;  // 60 frames per second
}

DotSpinner::DotSpinner(QWidget* parent) : QWidget(parent), timer(new QTimer(this)) {
    const int side = 2 * radius + 80;
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(timer, &QTimer::timeout, this, &DotSpinner::update_spinner);
}

void DotSpinner::start(int fps) {
    // A rate above 1000 would give a 0 ms timer, which fires whenever the event loop is idle;
    // 1 ms is the fastest the ring is allowed to turn.
    const int interval_ms = fps > 0 ? std::max(1, 1000 / fps) : kDefaultIntervalMs;
    timer->start(interval_ms);
}

void DotSpinner::stop() {
    timer->stop();
}

void DotSpinner::update_spinner() {
    angle = (angle + speed) % 360;
    update();
}

void DotSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const int cx = width() / 2;
    const int cy = height() / 2;
    const int step = 360 / dot_count;
    for (int i = 0; i < dot_count; ++i) {
        const double a = ((angle + step * i) % 360) * std::numbers::pi / 180.0;
        const int alpha = 255 * (i + 1) / dot_count;
        painter.setBrush(QColor(0, 0, 0, alpha));
        const int x = static_cast<int>(cx + radius * std::cos(a) - dot_radius);
        const int y = static_cast<int>(cy + radius * std::sin(a) - dot_radius);
        painter.drawEllipse(x, y, 2 * dot_radius, 2 * dot_radius);
    }
}

LoadingWindow::LoadingWindow(int width, int height, const QString& background_color)
    : QWidget(nullptr, Qt::Widget) {
    setFixedSize(width, height);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("LoadingWindow { background-color: %1; border: none; "
                                 "border-radius: 0px; }")
                      .arg(background_color));

    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    spinner = new DotSpinner();
    auto* container = new QWidget(this);
    container->setObjectName("spinnerContainer");
    const int side = std::max(spinner->width(), spinner->height()) + 40;
    container->setFixedSize(side, side);
    container->setAttribute(Qt::WA_StyledBackground);
    container->setStyleSheet(
        "QWidget#spinnerContainer { background: transparent; border-radius: 12px; }");
    auto* container_layout = new QVBoxLayout(container);
    container_layout->setContentsMargins(0, 0, 0, 0);
    container_layout->addWidget(spinner, 0, Qt::AlignCenter);
    layout->addWidget(container, 0, Qt::AlignHCenter);

    label = new QLabel(QStringLiteral("Loading... Please wait"), this);
    label->setAlignment(Qt::AlignCenter);
    const QFont font = station_font(16, true, kSansFamily);
    label->setFont(font);
    label->setStyleSheet("color: #000000; background: transparent;");
    layout->addWidget(label, 0, Qt::AlignHCenter);

    hide();
}

void LoadingWindow::set_message(const QString& text) {
    label->setText(text);
}

void LoadingWindow::start(int fps) {
    spinner->start(fps);
}

void LoadingWindow::stop() {
    spinner->stop();
}

void LoadingWindow::attach_to(QWidget* widget) {
    if (widget == nullptr || widget == parent_widget.data()) {
        return;
    }
    if (parent_widget) {
        detach();
    }
    parent_widget = widget;
    setParent(widget, Qt::Widget);
    const int x = std::max(0, widget->width() - width());
    const int y = std::max(0, (widget->height() - height()) / 2);
    move(x, y);
    raise();
    show();
    start(60);
}

void LoadingWindow::detach() {
    if (!parent_widget) {
        return;
    }
    stop();
    hide();
    setParent(nullptr, Qt::Widget);
    parent_widget = nullptr;
}

void LoadingWindow::show_page(const QString& message, int fps) {
    if (!message.isEmpty()) {
        set_message(message);
    }
    show();
    start(fps);
}

void LoadingWindow::hide_page() {
    stop();
    hide();
}

void LoadingWindow::mousePressEvent(QMouseEvent* event) {
    event->accept();
}
void LoadingWindow::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}
void LoadingWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
}
void LoadingWindow::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
}
