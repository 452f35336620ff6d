// The loading overlay: spinner geometry, rate and painting; attach, detach, show and hide;
// touches stopping at the overlay.
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>
#include <cmath>
#include <memory>
#include <numbers>

#include "../screenshot.h"
#include "../station_test_main.h"
#include "ui/window/loading.h"
#include "ui/window/ui_loader_page.h"

namespace {

constexpr const char* kTransparent = "rgba(26, 95, 199, 0)";

// Counts the presses a widget receives (the overlay must swallow them).
class PressCounter : public QObject {
public:
    int presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress) {
            ++presses;
        }
        return false;
    }
};

}  // namespace

class TestLoading : public QObject {
    Q_OBJECT

private slots:
    void spinner_geometry_and_defaults() {
        DotSpinner s;
        QCOMPARE(s.size(), QSize(200, 200));
        QCOMPARE(s.dot_count, 8);
        QCOMPARE(s.radius, 60);
        QCOMPARE(s.dot_radius, 10);
        QCOMPARE(s.speed, 20);
        QCOMPARE(s.get_angle(), 0);
        QVERIFY(!s.is_running());
    }

    void spinner_rate() {
        // {frames per second, timer interval in ms}
        const std::pair<int, int> rows[] = {{60, 16}, {30, 33},  {1, 1000}, {0, 16},
                                            {-5, 16}, {1000, 1}, {5000, 1}};
        for (const auto& [fps, interval] : rows) {
            DotSpinner s;
            s.start(fps);
            QVERIFY(s.is_running());
            QVERIFY2(s.interval() == interval,
                     qPrintable(QString("fps %1 gave %2 ms").arg(fps).arg(s.interval())));
            s.stop();
            QVERIFY(!s.is_running());
        }
        DotSpinner s;
        s.start();
        QCOMPARE(s.interval(), 16);
    }

    void spinner_turns_and_wraps() {
        DotSpinner s;
        for (int tick = 1; tick <= 17; ++tick) {
            s.update_spinner();
            QCOMPARE(s.get_angle(), (tick * 20) % 360);
        }
        s.update_spinner();  // 18 x 20 = 360
        QCOMPARE(s.get_angle(), 0);
        s.speed = 50;
        for (int tick = 0; tick < 8; ++tick) {
            s.update_spinner();
        }
        QCOMPARE(s.get_angle(), 40);  // 400 mod 360
    }

    void spinner_timer_drives_rotation() {
        DotSpinner s;
        s.start(60);
        QTRY_VERIFY_WITH_TIMEOUT(s.get_angle() >= 40, 10000);
        s.stop();
        const int stopped_at = s.get_angle();
        QTest::qWait(100);
        QCOMPARE(s.get_angle(), stopped_at);
    }

    void spinner_paints_fading_dots() {
        // At angle 0 dot i sits at 45 * i degrees, clockwise on screen, with alpha
        // 255 * (i + 1) / 8; after one tick every dot has moved on by 20 degrees.
        for (int ticks : {0, 1}) {
            DotSpinner s;
            for (int t = 0; t < ticks; ++t) {
                s.update_spinner();
            }
            QImage img(s.size(), QImage::Format_ARGB32);
            img.fill(Qt::transparent);
            s.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
            const int alphas[] = {31, 63, 95, 127, 159, 191, 223, 255};
            for (int i = 0; i < 8; ++i) {
                const double a = (s.get_angle() + 45 * i) * std::numbers::pi / 180.0;
                const int x = static_cast<int>(100 + 60 * std::cos(a) - 10) + 10;
                const int y = static_cast<int>(100 + 60 * std::sin(a) - 10) + 10;
                const QColor c = img.pixelColor(x, y);
                QVERIFY2(std::abs(c.alpha() - alphas[i]) <= 2,
                         qPrintable(QString("dot %1: alpha %2").arg(i).arg(c.alpha())));
                QCOMPARE(c.red(), 0);
            }
            // nothing drawn in the centre or in the corners
            QCOMPARE(img.pixelColor(100, 100).alpha(), 0);
            QCOMPARE(img.pixelColor(2, 2).alpha(), 0);
        }
    }

    void overlay_layout() {
        QWidget page;  // outlives the overlay attached to it
        page.resize(881, 600);
        LoadingWindow w(881, 600, kTransparent);
        QCOMPARE(w.size(), QSize(881, 600));
        QVERIFY(w.isHidden());
        QVERIFY(w.attached_widget() == nullptr);
        QCOMPARE(w.message(), QString("Loading... Please wait"));
        QCOMPARE(w.label->font().family(), QString("Arial"));
        QCOMPARE(w.label->font().pixelSize(), px_of_pt(16));
        QVERIFY(w.label->font().bold());
        QVERIFY(w.label->alignment() & Qt::AlignHCenter);
        QCOMPARE(w.spinner->size(), QSize(200, 200));
        QWidget* box = w.spinner->parentWidget();
        QVERIFY(box != nullptr && box != &w);
        QCOMPARE(box->size(), QSize(240, 240));

        w.attach_to(&page);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // the box and the spinner centred horizontally, the text under the box
        QVERIFY(std::abs(box->geometry().center().x() - w.width() / 2) <= 1);
        QCOMPARE(w.spinner->geometry().center(), QRect(QPoint(0, 0), box->size()).center());
        QCOMPARE(w.label->y() - box->geometry().bottom() - 1, 10);
        // the whole group centred vertically
        const int top = box->y();
        const int bottom = w.height() - w.label->geometry().bottom() - 1;
        QVERIFY2(std::abs(top - bottom) <= 1, qPrintable(QString("%1 / %2").arg(top).arg(bottom)));
        w.detach();
    }

    void overlay_paints_its_background() {
        // the users pass a transparent colour; an opaque one shows that it is applied
        QWidget page;
        page.resize(300, 300);
        LoadingWindow overlay(300, 300, "rgb(200, 30, 40)");
        overlay.attach_to(&page);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(page.grab().toImage().pixelColor(3, 3), QColor(200, 30, 40));
        overlay.detach();
        QVERIFY(page.grab().toImage().pixelColor(3, 3) != QColor(200, 30, 40));
    }

    void attach_places_shows_and_spins() {
        struct Case {
            QSize parent;
            QPoint expected;
        };
        const Case cases[] = {
            {{881, 600}, {0, 0}},      // the page itself
            {{1000, 700}, {119, 50}},  // flush right, centred vertically
            {{1000, 701}, {119, 50}},  // (701 - 600) / 2 rounded down
            {{500, 300}, {0, 0}},      // narrower and lower: clipped at the right and bottom
        };
        for (const Case& c : cases) {
            QWidget page;
            page.resize(c.parent);
            auto overlay = std::make_unique<LoadingWindow>(881, 600, kTransparent);
            overlay->attach_to(&page);
            QCOMPARE(overlay->parentWidget(), &page);
            QCOMPARE(overlay->attached_widget(), &page);
            QVERIFY(!overlay->isWindow());
            QCOMPARE(overlay->pos(), c.expected);
            QVERIFY(!overlay->isHidden());
            QVERIFY(overlay->spinner->is_running());
            QCOMPARE(overlay->spinner->interval(), 16);
            overlay->detach();
        }
    }

    void attach_raises_above_siblings() {
        QWidget page;
        page.resize(881, 600);
        LoadingWindow overlay(881, 600, kTransparent);
        overlay.attach_to(&page);
        auto* later = new QLabel("created after", &page);
        later->show();
        overlay.hide_page();
        QWidget other;
        other.resize(881, 600);
        overlay.attach_to(&other);
        overlay.attach_to(&page);  // back: raised above the label created in between
        QCOMPARE(page.children().last(), &overlay);
        overlay.detach();
    }

    void attach_to_none_or_same_parent_changes_nothing() {
        QWidget page;
        page.resize(881, 600);
        LoadingWindow overlay(881, 600, kTransparent);
        overlay.attach_to(nullptr);
        QVERIFY(overlay.attached_widget() == nullptr);
        QVERIFY(overlay.isHidden());

        overlay.attach_to(&page);
        overlay.hide_page();
        QVERIFY(overlay.isHidden());
        QVERIFY(!overlay.spinner->is_running());
        QCOMPARE(overlay.attached_widget(), &page);  // hide keeps the parent

        overlay.attach_to(&page);  // the same parent: stays hidden and still
        QVERIFY(overlay.isHidden());
        QVERIFY(!overlay.spinner->is_running());

        overlay.show_page();  // show_page shows it
        QVERIFY(!overlay.isHidden());
        QVERIFY(overlay.spinner->is_running());
        overlay.detach();
    }

    void attach_elsewhere_detaches_first() {
        QWidget first, second;
        first.resize(881, 600);
        second.resize(1000, 700);
        LoadingWindow overlay(881, 600, kTransparent);
        overlay.attach_to(&first);
        overlay.attach_to(&second);
        QCOMPARE(overlay.parentWidget(), &second);
        QVERIFY(!first.children().contains(&overlay));
        QCOMPARE(overlay.pos(), QPoint(119, 50));
        QVERIFY(!overlay.isHidden());
        overlay.detach();
    }

    void show_page_messages() {
        QWidget page;
        page.resize(881, 600);
        LoadingWindow overlay(881, 600, kTransparent);
        overlay.attach_to(&page);
        overlay.set_message("Connecting to ECU....");
        overlay.hide_page();
        overlay.show_page();  // empty message keeps the text
        QCOMPARE(overlay.message(), QString("Connecting to ECU...."));
        overlay.show_page("Getting PID...", 30);
        QCOMPARE(overlay.message(), QString("Getting PID..."));
        QCOMPARE(overlay.spinner->interval(), 33);
        overlay.detach();
    }

    void detach_stops_hides_and_forgets() {
        QWidget page;
        page.resize(881, 600);
        auto* overlay = new LoadingWindow(881, 600, kTransparent);
        overlay->attach_to(&page);
        overlay->detach();
        QVERIFY(overlay->parentWidget() == nullptr);
        QVERIFY(overlay->attached_widget() == nullptr);
        QVERIFY(overlay->isHidden());
        QVERIFY(!overlay->spinner->is_running());
        QVERIFY(!page.children().contains(overlay));
        overlay->detach();  // not attached: nothing happens
        QVERIFY(overlay->isHidden());
        delete overlay;  // a detached overlay belongs to its creator
    }

    void overlay_keeps_touches_from_the_page() {
        QWidget window;
        window.resize(881, 600);
        auto* button = new QPushButton("beneath", &window);
        button->setGeometry(100, 100, 200, 100);
        PressCounter counter;
        window.installEventFilter(&counter);
        QSignalSpy clicked(button, &QPushButton::clicked);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(150, 150));
        QCOMPARE(clicked.count(), 1);  // without the overlay the button works

        LoadingWindow overlay(881, 600, kTransparent);
        overlay.attach_to(&window);
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(150, 150));
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(440, 300));
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(counter.presses, 0);  // nor did the presses reach the page itself

        overlay.hide_page();
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(150, 150));
        QCOMPARE(clicked.count(), 2);
        overlay.detach();
    }

    void boot_overlay_screenshot() {
        // The boot screen as the shell lays it: the connecting page under the overlay.
        QWidget window;
        Ui_Form ui;
        ui.setupUi(&window);
        window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        ui.stackedWidget->setCurrentWidget(ui.page);
        LoadingWindow overlay(881, 600, kTransparent);
        overlay.attach_to(ui.page);
        overlay.set_message("Connecting to ECU....");
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(overlay.spinner->get_angle() != 0, 10000);  // the ring turns
        QVERIFY(overlay.isVisible());
        // flush right on a page at least as wide, else from its left edge
        QCOMPARE(overlay.x(), std::max(0, ui.page->width() - 881));
        // the text is drawn in black under the ring, the ring's darkest dot is dark
        const QImage img = window.grab().toImage();
        const QRect text = overlay.label->geometry().translated(overlay.mapTo(&window, QPoint()));
        bool dark_text = false;
        for (int x = text.left(); x <= text.right() && !dark_text; ++x) {
            dark_text = img.pixelColor(x, text.center().y()).lightness() < 60;
        }
        QVERIFY(dark_text);
        QVERIFY(save_screenshot(&window, "loading_boot_overlay.png"));

        // and over a page with content, to show that the page stays visible beneath it
        ui.stackedWidget->setCurrentWidget(ui.page_5);
        overlay.attach_to(ui.page_5);
        overlay.show_page("Getting ECU Information...");
        QTest::qWait(50);
        QVERIFY(ui.label_13->isVisible());
        QVERIFY(save_screenshot(&window, "loading_over_information_page.png"));
        overlay.detach();
    }
};

STATION_TEST_MAIN(TestLoading)
#include "test_loading.moc"
