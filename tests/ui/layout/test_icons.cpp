// The icon loader: each image decoded at the size it is shown (aspect ratio kept, never
// enlarged) and looking like its file, no image plugin loaded on the way, the batch in
// order, and every failure logged with the file.
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../station_test_main.h"
#include "ui/window/icons.h"
#include "ui/window/ui_loader_page.h"

namespace {

// The eye icon is a 128 x 128 file of the working directory, not a resource.
const QString kEye = QStringLiteral("image/show_hide_pass.png");

// Mean over the pixels of the largest channel difference (0 to 255); same-size images.
double mean_difference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            sum += std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    }
    return sum / (x.width() * x.height());
}

// The file at full size, scaled smoothly to size by QImage: what the icon must look like.
QImage reference(const QString& path, QSize size) {
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read().scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

bool image_plugin_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/imageformats/") != std::string::npos;
}

}  // namespace

class TestIcons : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

    QString write_file(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
            return QString();
        }
        return path;
    }

private slots:
    void initTestCase() {
        register_ui_resources();
        QVERIFY(dir.isValid());
    }

    // First: nothing in this process may have read an image before.
    void no_image_plugin_is_loaded() {
        const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/imageformats";
        if (QDir(plugins).entryList(QDir::Files).isEmpty()) {
            QSKIP("no image plugin installed: nothing that could be loaded");
        }
        QVERIFY(!image_plugin_mapped());
        const std::vector<QPixmap> shown = load_shown_pixmaps(
            {{":/Home.png", {50, 50}}, {":/Setting.png", {50, 50}}, {":/Logot.png", {96, 60}}});
        for (const QPixmap& p : shown) {
            QVERIFY(!p.isNull());
        }
        QVERIFY2(!image_plugin_mapped(), "an image plugin was loaded to read PNG files");
    }

    void decoded_at_the_shown_size_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1024 x 1024 in 50 x 50") << ":/Home.png" << QSize(50, 50) << QSize(50, 50);
        QTest::newRow("500 x 500 in 50 x 50") << ":/Live-new.png" << QSize(50, 50) << QSize(50, 50);
        QTest::newRow("742 x 377 in 96 x 60: aspect kept")
            << ":/Logot.png" << QSize(96, 60) << QSize(96, 48);
        QTest::newRow("working-directory file") << kEye << QSize(35, 35) << QSize(35, 35);
        QTest::newRow("smaller than its box: not enlarged")
            << kEye << QSize(200, 200) << QSize(128, 128);
    }

    void decoded_at_the_shown_size() {
        QFETCH(QString, path);
        QFETCH(QSize, box);
        QFETCH(QSize, size);
        const QPixmap p = load_shown_pixmap(path, box);
        // The pixmap is the one painted: an icon of this size draws it unscaled.
        QCOMPARE(p.size(), size);
        QCOMPARE(p.devicePixelRatio(), 1.0);
        // The picture of the file (two different icons differ by 45 or more).
        const double diff = mean_difference(p.toImage(), reference(path, size));
        QVERIFY2(diff < 12, qPrintable(QString::number(diff)));
    }

    // The window shows small copies of the artwork; each must be, pixel for pixel, its
    // design-size file decoded at the window's box (redraw both with the icon tool).
    void shown_copies_match_their_artwork_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("box");
        QTest::newRow("Home") << "Home.png" << QSize(50, 50);
        QTest::newRow("Live-11-new") << "Live-11-new.png" << QSize(50, 50);
        QTest::newRow("Live-new") << "Live-new.png" << QSize(50, 50);
        QTest::newRow("Setting") << "Setting.png" << QSize(50, 50);
        QTest::newRow("Logot") << "Logot.png" << QSize(96, 60);
    }

    void shown_copies_match_their_artwork() {
        QFETCH(QString, name);
        QFETCH(QSize, box);
        const QImage copy = load_shown_pixmap(":/shown/" + name, box).toImage();
        const QImage full = load_shown_pixmap(":/" + name, box).toImage();
        QVERIFY(!copy.isNull() && !full.isNull());
        // Stored at the shown size: decoding it scales nothing.
        QCOMPARE(QImageReader(":/shown/" + name).size(), full.size());
        QCOMPARE(copy, full);
    }

    void batch_keeps_the_order_and_the_failures() {
        const QString bad = write_file("bad.png", "not an image");
        QVERIFY(!bad.isEmpty());
        const std::vector<ShownImage> images = {
            {":/Home.png", {50, 50}},  {dir.filePath("missing.png"), {50, 50}},
            {":/Logot.png", {96, 60}}, {kEye, {35, 35}},
            {bad, {50, 50}},           {":/Live-11-new.png", {50, 50}},
        };
        LogCapture log;
        const std::vector<QPixmap> shown = load_shown_pixmaps(images);
        QCOMPARE(shown.size(), images.size());
        for (std::size_t i = 0; i < images.size(); ++i) {
            const QPixmap alone = load_shown_pixmap(images[i].path, images[i].box);
            QCOMPARE(shown[i].isNull(), alone.isNull());
            QCOMPARE(shown[i].toImage(), alone.toImage());
        }
        QVERIFY(shown[1].isNull() && shown[4].isNull() && !shown[5].isNull());
        // Each failure once from the batch and once alone.
        QCOMPARE(log.lines().size(), std::size_t(4));
    }

    void failure_is_logged_with_the_file_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");  // empty: no such file
        QFile file(":/Home.png");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray png = file.readAll();
        QTest::newRow("no such file") << "missing.png" << QByteArray();
        QTest::newRow("not a PNG") << "text.png" << QByteArray("plain text, no image");
        QTest::newRow("no reader for the suffix") << "home.xyz" << png;
    }

    void failure_is_logged_with_the_file() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        const QString path = bytes.isEmpty() ? dir.filePath(name) : write_file(name, bytes);
        QVERIFY(!path.isEmpty());
        LogCapture log;
        QVERIFY(load_shown_pixmap(path, {50, 50}).isNull());
        const std::vector<std::string> lines = log.lines();
        QCOMPARE(lines.size(), std::size_t(1));
        const std::string head = "[Icons] Cannot read " + path.toStdString() + ": ";
        QVERIFY2(lines[0].starts_with(head) && lines[0].size() > head.size(), lines[0].c_str());
    }
};

STATION_TEST_MAIN(TestIcons)
#include "test_icons.moc"
