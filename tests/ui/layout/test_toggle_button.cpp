// The animated switch: state, knob travel, colours, the owner's press handler.
#include <QImage>
#include <QMouseEvent>
#include <QtTest>

#include "../screenshot.h"
#include "../station_test_main.h"
#include "ui/window/toggle_button.h"

namespace {

// The slide takes 300 ms; the deadline is for a busy machine.
constexpr int kSlideDeadlineMs = 10000;

QColor track_colour(ToggleButton& b) {
    // a point on the track that the knob never covers: the middle of the top edge's band
    const QImage img = b.grab().toImage();
    return img.pixelColor(b.width() / 2, 1);
}

}  // namespace

class TestToggleButton : public QObject {
    Q_OBJECT

private slots:
    void defaults() {
        ToggleButton b;
        QCOMPARE(b.size(), QSize(60, 25));
        QCOMPARE(b.minimumSize(), QSize(60, 25));
        QCOMPARE(b.maximumSize(), QSize(60, 25));
        QVERIFY(!b.isChecked());
        QCOMPARE(b.get_circle_position(), 3);
        QCOMPARE(b.property("circle_position").toInt(), 3);
        QCOMPARE(b.animation()->duration(), 300);
        QCOMPARE(b.animation()->easingCurve().type(), QEasingCurve::OutBounce);
        QCOMPARE(b.animation()->propertyName(), QByteArray("circle_position"));
    }

    void press_flips_and_slides() {
        // {width, height, knob x when on}
        const int rows[][3] = {{60, 25, 38}, {50, 25, 28}};
        for (const auto& r : rows) {
            ToggleButton b;
            b.setFixedSize(r[0], r[1]);
            b.show();
            QVERIFY(QTest::qWaitForWindowExposed(&b));
            QTest::mouseClick(&b, Qt::LeftButton);
            QVERIFY(b.isChecked());
            // the colour follows the state at once while the knob is still on its way
            QCOMPARE(track_colour(b), QColor(0, 200, 0));
            QCOMPARE(b.animation()->state(), QAbstractAnimation::Running);
            QTRY_COMPARE_WITH_TIMEOUT(b.get_circle_position(), r[2], kSlideDeadlineMs);
            QCOMPARE(b.animation()->state(), QAbstractAnimation::Stopped);

            QTest::mouseClick(&b, Qt::LeftButton);
            QVERIFY(!b.isChecked());
            QCOMPARE(track_colour(b), QColor(180, 180, 180));
            QTRY_COMPARE_WITH_TIMEOUT(b.get_circle_position(), 3, kSlideDeadlineMs);
        }
    }

    void set_checked() {
        ToggleButton b;
        b.setChecked(true);  // differs: animated
        QVERIFY(b.isChecked());
        QCOMPARE(b.animation()->state(), QAbstractAnimation::Running);
        QCOMPARE(b.animation()->endValue().toInt(), 38);
        QTRY_COMPARE_WITH_TIMEOUT(b.get_circle_position(), 38, kSlideDeadlineMs);

        b.set_circle_position(10);
        b.setChecked(true);  // the same: the knob goes to its place at once
        QCOMPARE(b.get_circle_position(), 38);
        QCOMPARE(b.animation()->state(), QAbstractAnimation::Stopped);

        ToggleButton off;
        off.setChecked(false);  // stays off without animation
        QCOMPARE(off.get_circle_position(), 3);
        QCOMPARE(off.animation()->state(), QAbstractAnimation::Stopped);
    }

    void start_animation_from_present_place() {
        ToggleButton b;
        b.setChecked(true);
        b.start_animation();  // restarted from where the knob is
        QCOMPARE(b.animation()->startValue().toInt(), b.get_circle_position());
        QTRY_COMPARE_WITH_TIMEOUT(b.get_circle_position(), 38, kSlideDeadlineMs);
        b.start_animation();  // already there: slides nowhere
        QCOMPARE(b.animation()->startValue().toInt(), 38);
        QCOMPARE(b.animation()->endValue().toInt(), 38);
    }

    void paint() {
        ToggleButton b;
        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        QImage off = b.grab().toImage();
        QCOMPARE(off.pixelColor(45, 12), QColor(180, 180, 180));  // track right of the knob
        QCOMPARE(off.pixelColor(3 + 9, 12), QColor(Qt::white));   // knob centre
        QImage clear(b.size(), QImage::Format_ARGB32);
        clear.fill(Qt::transparent);
        b.render(&clear, QPoint(), QRegion(), QWidget::DrawChildren);
        QCOMPARE(clear.pixelColor(0, 0).alpha(), 0);     // rounded corner
        QCOMPARE(clear.pixelColor(1, 12).alpha(), 255);  // left end of the track
        b.setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(b.get_circle_position(), 38, kSlideDeadlineMs);
        const QImage on = b.grab().toImage();
        QCOMPARE(on.pixelColor(15, 12), QColor(0, 200, 0));
        QCOMPARE(on.pixelColor(38 + 9, 12), QColor(Qt::white));
        QVERIFY(save_screenshot(&b, "toggle_on.png"));
    }

    void press_handler_replaces_own_handling() {
        ToggleButton b;
        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        int calls = 0;
        b.set_press_handler([&](QMouseEvent* e) {
            ++calls;
            QCOMPARE(e->button(), Qt::LeftButton);
            // the owner decides: here it flips the switch itself
            b.setChecked(!b.isChecked());
        });
        QTest::mouseClick(&b, Qt::LeftButton);
        QCOMPARE(calls, 1);
        QVERIFY(b.isChecked());  // flipped once, by the handler only

        int ignored = 0;
        b.set_press_handler([&](QMouseEvent*) { ++ignored; });
        QTest::mouseClick(&b, Qt::LeftButton);
        QCOMPARE(ignored, 1);
        QVERIFY(b.isChecked());  // the switch itself did nothing
    }

    void disabled_switch_ignores_presses() {
        ToggleButton b;
        b.show();
        QVERIFY(QTest::qWaitForWindowExposed(&b));
        b.setEnabled(false);
        QTest::mouseClick(b.windowHandle(), Qt::LeftButton, {}, QPoint(30, 12));
        QVERIFY(!b.isChecked());
        b.setChecked(true);  // the owner may still set it
        QVERIFY(b.isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(b.get_circle_position(), 38, kSlideDeadlineMs);
        QCOMPARE(b.grab().toImage().pixelColor(15, 12), QColor(0, 200, 0));  // drawn alike
    }
};

STATION_TEST_MAIN(TestToggleButton)
#include "test_toggle_button.moc"
