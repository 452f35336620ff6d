// The font families the front end names resolve to the fonts the station installs, and
// the window is drawn in those two families at pixel sizes, whatever the platform.

#include <QFont>
#include <QFontInfo>
#include <QHeaderView>
#include <QSet>
#include <QTableWidget>
#include <QtTest>

#include "ui/window/loading.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

class FontsTest : public QObject {
    Q_OBJECT

private slots:
    void names_resolve_data() {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("resolved");
        QTest::addColumn<bool>("fixed_pitch");
        QTest::newRow("Arial") << "Arial"
                               << "Liberation Sans" << false;
        QTest::newRow("Ubuntu Mono") << "Ubuntu Mono"
                                     << "Inconsolata" << true;
    }

    void names_resolve() {
        QFETCH(QString, asked);
        QFETCH(QString, resolved);
        QFETCH(bool, fixed_pitch);
        QFont font(asked);
        font.setPixelSize(16);
        const QFontInfo info(font);
        QCOMPARE(info.family(), resolved);
        QCOMPARE(info.fixedPitch(), fixed_pitch);
    }

    // The application font is set by family and pixel size, not left to the platform.
    void application_font() {
        const QFont app_font = QApplication::font();
        QCOMPARE(app_font.pixelSize(), kAppFontPx);
        QCOMPARE(QFontInfo(app_font).family(), QString("Inconsolata"));
        QCOMPARE(QFontInfo(QFont()).pixelSize(), kAppFontPx);
    }

    void points_to_pixels_data() {
        QTest::addColumn<int>("points");
        QTest::addColumn<int>("pixels");
        QTest::newRow("7 pt") << 7 << 9;
        QTest::newRow("9 pt") << 9 << 12;
        QTest::newRow("10 pt") << 10 << 13;
        QTest::newRow("11 pt") << 11 << 15;
        QTest::newRow("12 pt") << 12 << 16;
        QTest::newRow("15 pt") << 15 << 20;
    }

    void points_to_pixels() {
        QFETCH(int, points);
        QFETCH(int, pixels);
        QCOMPARE(px_of_pt(points), pixels);
        QCOMPARE(station_font(points).pixelSize(), pixels);
    }

    // Every widget of the window and the busy screen, and every table header, uses one
    // of the two families at a pixel size: no text takes its size from the platform.
    void window_uses_two_families_in_pixels() {
        QWidget window;
        Ui_Form ui;
        ui.setupUi(&window);
        LoadingWindow overlay(881, 600, "rgba(26, 95, 199, 0)");
        overlay.attach_to(ui.page);
        const QSet<QString> families{"Inconsolata", "Liberation Sans"};
        QStringList wrong;
        QList<QWidget*> widgets = window.findChildren<QWidget*>();
        widgets << &window;
        for (QWidget* w : widgets) {
            const QFont f = w->font();
            const QString family = QFontInfo(f).family();
            if (!families.contains(family) || f.pixelSize() <= 0) {
                wrong << QString("%1 (%2): %3, %4 px")
                             .arg(w->objectName(), w->metaObject()->className(), family)
                             .arg(f.pixelSize());
            }
        }
        for (QTableWidget* t : window.findChildren<QTableWidget*>()) {
            for (int c = 0; c < t->columnCount(); ++c) {
                const QFont f = t->horizontalHeaderItem(c)->font().resolve(t->font());
                if (QFontInfo(f).family() != "Inconsolata" || f.pixelSize() <= 0) {
                    wrong << QString("%1 header %2: %3, %4 px")
                                 .arg(t->objectName())
                                 .arg(c)
                                 .arg(QFontInfo(f).family())
                                 .arg(f.pixelSize());
                }
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("\n")));
    }
};

STATION_TEST_MAIN(FontsTest)
#include "test_fonts.moc"
