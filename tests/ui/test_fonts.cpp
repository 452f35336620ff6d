// The font families the front end names resolve to the fonts the station installs.

#include <QFont>
#include <QFontInfo>
#include <QtTest>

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
};

QTEST_MAIN(FontsTest)
#include "test_fonts.moc"
