// Draws the front end's icons and writes them as PNG files.
//
//   make_icons <resources dir>
//
// writes the nine resource images into <resources dir>/, the window's icons at the size they
// are shown into <resources dir>/shown/ and the login page's eye icons into
// <resources dir>/workdir/ (laid out as they appear in the program's working directory).
// The PNG files are committed; run this again only to change the artwork.
#include <QBrush>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QString>
#include <QTransform>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

namespace {

const QColor kSlate(0x26, 0x35, 0x3D);  // outlines and solid shapes
const QColor kTeal(0x00, 0x99, 0x99);
const QColor kTealLight(0x41, 0xCA, 0xCA);
const QColor kTealDark(0x00, 0x66, 0x66);
const QColor kAmber(0xF2, 0xA9, 0x00);
const QColor kWhite(0xFF, 0xFF, 0xFF);

using Painter = std::function<void(QPainter&, double w, double h)>;

// Returns false after naming the path on stderr, and main stops at the first such failure. On
// success the path and pixel size go to stdout, giving a list of what was written.
bool save_png(const QImage& img, const QString& path) {
    if (!img.save(path, "PNG")) {
        std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(path), img.width(), img.height());
    return true;
}

// Every icon goes through here: it makes the canvas and hands the painter function the size in
// pixels. Most painters then scale to a design grid of their own, while the logo and the
// background work from w and h directly.
QImage draw(int w, int h, const Painter& paint) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A QImage built from a size starts with undefined pixels, so without this fill the parts an
    // icon leaves bare would hold garbage instead of being transparent.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    paint(p, w, h);
    return img;
}

// The image as the window used to show the design-size file: the PNG reader decoding it
// scaled to fit in box, aspect kept. Going through the encoded file gives the very pixels
// the window showed before it shipped the small copies.
QImage shown_copy(const QImage& img, QSize box) {
    QByteArray png;
    QBuffer out(&png);
    // A failure to encode here, or to decode below, comes back as a null image, which main tests
    // with isNull().
    if (!out.open(QIODevice::WriteOnly) || !img.save(&out, "PNG")) {
        return {};
    }
    out.close();
    QBuffer in(&png);
    if (!in.open(QIODevice::ReadOnly)) {
        return {};
    }
    QImageReader reader(&in, "png");
    // The bytes were just written as PNG, so the reader is held to that format instead of probing
    // the content.
    reader.setAutoDetectImageFormat(false);
    // Only shrinks: an image that already fits the box is decoded at its own size. 1024x1024 in a
    // 50x50 box becomes 50x50. For 742x377 in 96x60 the width is the tighter limit, giving 96x48,
    // since 96 * 377 / 742 is cut to a whole number.
    if (img.width() > box.width() || img.height() > box.height()) {
        reader.setScaledSize(img.size().scaled(box, Qt::KeepAspectRatio));
    }
    return reader.read();
}

// The width is in the painter's current units, so after p.scale() it grows and shrinks with the
// rest of the icon.
QPen round_pen(const QColor& c, double width) {
    QPen pen(c, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Home: a house with a teal door and window.
void draw_home(QPainter& p, double w, double) {
    // The coordinates below are on a 1024-unit square. Both axes use the factor from the width, so
    // the entry in main has to be square for the drawing to fill it.
    p.scale(w / 1024.0, w / 1024.0);
    QPainterPath body;
    body.moveTo(512, 150);
    body.lineTo(880, 470);
    body.lineTo(800, 470);
    body.lineTo(800, 860);
    body.lineTo(224, 860);
    body.lineTo(224, 470);
    body.lineTo(144, 470);
    body.closeSubpath();
    // Pen and brush share one colour, so the pen adds 28 units around the shape and rounds its
    // corners.
    p.setPen(round_pen(kSlate, 56));
    p.setBrush(kSlate);
    p.drawPath(body);
    // chimney
    p.drawRect(QRectF(660, 210, 80, 150));
    // door
    p.setPen(Qt::NoPen);
    // Gradient points are in the same units as the shapes, not relative to the door, so moving the
    // door means moving these as well.
    QLinearGradient door(0, 600, 0, 860);
    door.setColorAt(0, kTealLight);
    door.setColorAt(1, kTeal);
    p.setBrush(door);
    p.drawRoundedRect(QRectF(430, 600, 164, 262), 28, 28);
    // window
    p.setBrush(kTealLight);
    p.drawRoundedRect(QRectF(300, 530, 100, 100), 14, 14);
    p.drawRoundedRect(QRectF(624, 530, 100, 100), 14, 14);
}

// Live data: a screen with a moving trace.
void draw_live_trace(QPainter& p, double w, double) {
    p.scale(w / 500.0, w / 500.0);
    p.setPen(round_pen(kSlate, 26));
    p.setBrush(kWhite);
    p.drawRoundedRect(QRectF(40, 70, 420, 300), 36, 36);
    // stand
    p.setPen(Qt::NoPen);
    p.setBrush(kSlate);
    // The neck starts at the screen's lower edge, y 370, and covers part of its outline. The foot
    // starts at 410 while the neck ends at 420, so no gap shows between the parts.
    p.drawRect(QRectF(225, 370, 50, 50));
    p.drawRoundedRect(QRectF(150, 410, 200, 34), 17, 17);
    // grid
    p.setPen(QPen(QColor(0xB0, 0xB6, 0xB6), 4, Qt::DashLine));
    for (int y : {150, 220, 290}) {
        p.drawLine(QPointF(70, y), QPointF(430, y));
    }
    // trace
    QPainterPath trace;
    trace.moveTo(70, 250);
    trace.lineTo(150, 250);
    trace.lineTo(185, 140);
    trace.lineTo(230, 320);
    trace.lineTo(270, 190);
    trace.lineTo(300, 250);
    trace.lineTo(430, 250);
    // Filling a path closes it implicitly, so with the white brush still set the areas between the
    // trace and its closing line would be painted over the grid.
    p.setBrush(Qt::NoBrush);
    p.setPen(round_pen(kTeal, 24));
    p.drawPath(trace);
}

// DTCs: the engine lamp.
void draw_engine(QPainter& p, double w, double) {
    p.scale(w / 500.0, w / 500.0);
    QPainterPath e;
    // main block with valve cover on top, intake on the left and exhaust on the right
    e.moveTo(130, 170);
    e.lineTo(200, 170);
    e.lineTo(200, 140);
    e.lineTo(165, 140);
    e.lineTo(165, 110);
    e.lineTo(295, 110);
    e.lineTo(295, 140);
    e.lineTo(260, 140);
    e.lineTo(260, 170);
    e.lineTo(345, 170);
    e.lineTo(375, 205);
    e.lineTo(410, 205);
    e.lineTo(410, 165);
    e.lineTo(450, 165);
    e.lineTo(450, 345);
    e.lineTo(410, 345);
    e.lineTo(410, 300);
    e.lineTo(375, 300);
    e.lineTo(375, 340);
    e.lineTo(320, 390);
    e.lineTo(175, 390);
    e.lineTo(130, 345);
    e.lineTo(90, 345);
    e.lineTo(90, 300);
    e.lineTo(60, 300);
    e.lineTo(60, 370);
    e.lineTo(30, 370);
    e.lineTo(30, 195);
    e.lineTo(60, 195);
    e.lineTo(60, 255);
    e.lineTo(90, 255);
    e.lineTo(90, 215);
    e.lineTo(130, 215);
    e.closeSubpath();
    p.setPen(round_pen(kSlate, 18));
    // Runs from the highest to the lowest y of the outline, 110 to 390, so both end colours are
    // reached.
    QLinearGradient fill(0, 110, 0, 390);
    fill.setColorAt(0, QColor(0xFF, 0xC9, 0x3C));
    fill.setColorAt(1, kAmber);
    p.setBrush(fill);
    p.drawPath(e);
    // exclamation mark
    p.setPen(Qt::NoPen);
    p.setBrush(kSlate);
    p.drawRoundedRect(QRectF(236, 205, 28, 110), 14, 14);
    p.drawEllipse(QPointF(250, 348), 17, 17);
}

// Builds a gear from four points per tooth: up the flank, across the tip and down again. The
// straight line to the next tooth's first point forms the valley. With 8 teeth the step is 45
// degrees, so tooth 0 has its points at -13.5, -8.1, 8.1 and 13.5 degrees, and tooth 1 starts at
// 31.5, leaving a valley of 18 degrees.
QPainterPath gear_path(double cx, double cy, int teeth, double r_out, double r_in, double r_hole) {
    QPainterPath g;
    const double step = 2 * std::numbers::pi / teeth;
    for (int i = 0; i < teeth; ++i) {
        const double a = i * step;
        const double pts[][2] = {{a - step * 0.30, r_in},
                                 {a - step * 0.18, r_out},
                                 {a + step * 0.18, r_out},
                                 {a + step * 0.30, r_in}};
        for (int k = 0; k < 4; ++k) {
            const double x = cx + pts[k][1] * std::cos(pts[k][0]);
            const double y = cy + pts[k][1] * std::sin(pts[k][0]);
            // Only the very first point may start the path; another moveTo would break the rim
            // into separate shapes.
            if (i == 0 && k == 0) {
                g.moveTo(x, y);
            } else {
                g.lineTo(x, y);
            }
        }
    }
    g.closeSubpath();
    g.addEllipse(QPointF(cx, cy), r_hole, r_hole);
    // A point in the hole lies inside both the rim and the circle, an even count, and so stays
    // unfilled.
    g.setFillRule(Qt::OddEvenFill);
    return g;
}

// Settings: a gear with a teal hub.
void draw_gear(QPainter& p, double w, double) {
    p.scale(w / 1024.0, w / 1024.0);
    p.setPen(round_pen(kSlate, 24));
    p.setBrush(kSlate);
    // The pen also follows the hole and narrows its radius from 150 to 138. With a hub of radius
    // 95, a transparent ring 43 units wide remains between them.
    p.drawPath(gear_path(512, 512, 8, 430, 330, 150));
    p.setPen(Qt::NoPen);
    p.setBrush(kTeal);
    p.drawEllipse(QPointF(512, 512), 95, 95);
}

// Logo: the station's word mark on a teal bar.
void draw_logo(QPainter& p, double w, double h) {
    // Text is drawn with whatever font Qt finds for this name, so on a machine without it the word
    // mark comes out in a substitute.
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    f.setPixelSize(static_cast<int>(h * 0.50));
    f.setLetterSpacing(QFont::PercentageSpacing, 104);
    const QString word = QStringLiteral("TEVRA");
    QPainterPath text;
    // The baseline sits at y 0 and the letters rise to negative y, which is why the placement
    // below uses the measured box and not the origin.
    text.addText(0, 0, f, word);
    const QRectF b = text.boundingRect();
    // The smaller ratio wins, so the word stays within 90% of the width and 58% of the height
    // without being stretched.
    const double scale = std::min((w * 0.90) / b.width(), (h * 0.58) / b.height());
    // word, gap and swoosh together centred vertically
    const double word_h = b.height() * scale;
    QTransform t;
    // The 0.22 h reserves room for the gap and the swoosh. If the word takes its full 58% of the
    // height, a margin of a tenth of h is left above and below.
    t.translate(w / 2, (h - (word_h + h * 0.22)) / 2);
    t.scale(scale, scale);
    // QTransform applies the last call first: the word's top centre moves to the origin, then it
    // is scaled, then put in place. Another order would scale the offsets too.
    t.translate(-b.center().x(), -b.top());
    const QPainterPath placed = t.map(text);
    QLinearGradient g(0, placed.boundingRect().top(), 0, placed.boundingRect().bottom());
    g.setColorAt(0, kTealLight);
    g.setColorAt(1, kTealDark);
    // The path was mapped instead of the painter scaled, so this width is in image pixels, about
    // 4.5 at a height of 377, whatever scale the word needed.
    p.setPen(QPen(kSlate, h * 0.012));
    p.setBrush(g);
    p.drawPath(placed);
    // swoosh under the word
    const double top = placed.boundingRect().bottom() + h * 0.06;
    QPainterPath bar;
    // The upper edge runs left to right and the lower edge returns to the starting point, so the
    // shape closes and both ends taper to a tip.
    bar.moveTo(w * 0.06, top + h * 0.14);
    bar.cubicTo(w * 0.35, top - h * 0.02, w * 0.65, top - h * 0.02, w * 0.94, top + h * 0.10);
    bar.cubicTo(w * 0.65, top + h * 0.08, w * 0.35, top + h * 0.10, w * 0.06, top + h * 0.14);
    p.setPen(Qt::NoPen);
    p.setBrush(kAmber);
    p.drawPath(bar);
}

// Background: soft panel gradient with a faint grid.
void draw_background(QPainter& p, double w, double h) {
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(0xED, 0xED, 0xED));
    g.setColorAt(1, QColor(0xC7, 0xCD, 0xCD));
    p.fillRect(QRectF(0, 0, w, h), g);
    // Alpha 90 of 255 lets the gradient show through; where two lines cross, the white is laid on
    // twice.
    p.setPen(QPen(QColor(255, 255, 255, 90), 1));
    for (int x = 0; x < w; x += 32) {
        p.drawLine(QPointF(x, 0), QPointF(x, h));
    }
    for (int y = 0; y < h; y += 32) {
        p.drawLine(QPointF(0, y), QPointF(w, y));
    }
}

// Gauge: a dial with a needle.
void draw_gauge(QPainter& p, double w, double) {
    p.scale(w / 500.0, w / 500.0);
    const QPointF c(250, 280);
    p.setPen(round_pen(kSlate, 26));
    p.setBrush(kWhite);
    p.drawEllipse(c, 200, 200);
    p.setPen(round_pen(kSlate, 10));
    for (int i = 0; i <= 8; ++i) {
        // Nine ticks from 210 degrees at the lower left, over 90 at the top (i = 4), to -30 at the
        // lower right. The sine is negated because y grows downwards in the image.
        const double a = (210 - i * 30) * std::numbers::pi / 180.0;
        const QPointF d(std::cos(a), -std::sin(a));
        p.drawLine(c + d * 150, c + d * 175);
    }
    p.setPen(round_pen(QColor(0xE0, 0x66, 0x66), 14));
    p.setBrush(Qt::NoBrush);
    // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The arc from -30
    // to 30 degrees lies inside the last three ticks.
    p.drawArc(QRectF(c.x() - 120, c.y() - 120, 240, 240), -30 * 16, 60 * 16);
    const double a = 60 * std::numbers::pi / 180.0;
    p.setPen(round_pen(kTeal, 22));
    // At 60 degrees the needle points at the tick for i = 5. The cap drawn after it hides its
    // root.
    p.drawLine(c, c + QPointF(std::cos(a), -std::sin(a)) * 140);
    p.setPen(Qt::NoPen);
    p.setBrush(kSlate);
    p.drawEllipse(c, 30, 30);
}

// Reload: a circular arrow.
void draw_reload(QPainter& p, double w, double) {
    p.scale(w / 512.0, w / 512.0);
    p.setPen(round_pen(kTeal, 56));
    p.setBrush(Qt::NoBrush);
    // Starts at 60 degrees and sweeps 280 anticlockwise to 340, leaving an 80 degree gap on the
    // right for the arrow head.
    p.drawArc(QRectF(96, 96, 320, 320), 60 * 16, 280 * 16);
    // arrow head at the arc's start (60 degrees), pointing clockwise along the arc
    const double a = 60 * std::numbers::pi / 180.0;
    // With radius 160 around (256, 256) this is about (336, 117), the point where the arc starts.
    const QPointF at(256 + 160 * std::cos(a), 256 - 160 * std::sin(a));
    const QPointF along(std::sin(a), std::cos(a));  // clockwise tangent
    const QPointF out(std::cos(a), -std::sin(a));   // away from the centre
    QPainterPath head;
    // The tip lies 75 units ahead in the gap, near (401, 155); the base lies 15 units back and is
    // 140 wide, so it overlaps the end of the arc.
    head.moveTo(at + along * 75);
    head.lineTo(at - along * 15 + out * 70);
    head.lineTo(at - along * 15 - out * 70);
    head.closeSubpath();
    p.setPen(round_pen(kTeal, 20));
    p.setBrush(kTeal);
    p.drawPath(head);
}

// Information: "i" in a circle.
void draw_information(QPainter& p, double w, double) {
    p.scale(w / 512.0, w / 512.0);
    p.setPen(Qt::NoPen);
    // The light centre is up and left of the disc's centre. The farthest rim point is about 297
    // units from it, just within the radius of 300, so the lower right edge gets almost the
    // darkest colour.
    QRadialGradient g(QPointF(220, 200), 300);
    g.setColorAt(0, kTealLight);
    g.setColorAt(1, kTealDark);
    p.setBrush(g);
    p.drawEllipse(QPointF(256, 256), 230, 230);
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(256, 145), 40, 40);
    p.drawRoundedRect(QRectF(222, 215, 68, 190), 24, 24);
}

// Eye, open or struck through.
void draw_eye(QPainter& p, double w, bool struck) {
    // The third parameter is a flag where the other painters take the height, so main wraps this
    // function in lambdas.
    p.scale(w / 128.0, w / 128.0);
    QPainterPath lid;
    lid.moveTo(10, 64);
    // The curve does not reach its control points: halfway along, y is (64 + 3*24 + 3*24 + 64) / 8
    // = 34. The lid thus spans 34 to 94, and the iris, 42 to 86, fits inside.
    lid.cubicTo(36, 24, 92, 24, 118, 64);
    lid.cubicTo(92, 104, 36, 104, 10, 64);
    lid.closeSubpath();
    p.setPen(round_pen(kSlate, 9));
    p.setBrush(kWhite);
    p.drawPath(lid);
    p.setPen(Qt::NoPen);
    p.setBrush(kTeal);
    p.drawEllipse(QPointF(64, 64), 22, 22);
    p.setBrush(kSlate);
    p.drawEllipse(QPointF(64, 64), 10, 10);
    if (struck) {
        // The wider white line goes first and leaves a rim of 5 units on each side of the dark
        // stroke, which sets it off from the iris and the lid.
        p.setPen(round_pen(kWhite, 20));
        p.drawLine(QPointF(22, 106), QPointF(106, 22));
        p.setPen(round_pen(kSlate, 10));
        p.drawLine(QPointF(22, 106), QPointF(106, 22));
    }
}

}  // namespace

// Exits with 2 for wrong usage and 1 for the first file or directory that fails; images written
// before that stay on disk.
int main(int argc, char** argv) {
    // Needed before any text is drawn, as the logo uses Qt's fonts. It also removes Qt's own
    // options from argc, so the count is checked afterwards.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons <resources dir>\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    // mkpath creates missing parents and accepts existing directories, so "workdir/image" also
    // provides "workdir" for the other eye icons.
    for (const char* sub : {"workdir/image", "shown"}) {
        if (!dir.mkpath(QString::fromLatin1(sub))) {
            std::fprintf(stderr, "make_icons: cannot create %s/%s\n", argv[1], sub);
            return 1;
        }
    }
    struct Entry {
        const char* name;
        int w;
        int h;
        Painter paint;
        QSize shown = {};  // the box the window shows it in; none: no shown/ copy
    };
    constexpr QSize kSidebar(50, 50);
    constexpr QSize kSettingButton(96, 60);
    const Entry entries[] = {
        {"Home.png", 1024, 1024, draw_home, kSidebar},
        {"Live-11-new.png", 500, 500, draw_live_trace, kSidebar},
        {"Live-new.png", 500, 500, draw_engine, kSidebar},
        {"Setting.png", 1024, 1024, draw_gear, kSidebar},
        {"Logot.png", 742, 377, draw_logo, kSettingButton},
        {"Backgroundimg.png", 1024, 600, draw_background},
        {"Live-4.png", 500, 500, draw_gauge},
        {"reload_icon.png", 512, 512, draw_reload},
        {"information.png", 512, 512, draw_information},
        {"workdir/image/show_hide_pass.png", 128, 128,
         [](QPainter& p, double w, double) { draw_eye(p, w, false); }},
        {"workdir/eye_open.png", 128, 128,
         [](QPainter& p, double w, double) { draw_eye(p, w, false); }},
        {"workdir/eye_off.png", 128, 128,
         [](QPainter& p, double w, double) { draw_eye(p, w, true); }},
    };
    for (const Entry& e : entries) {
        const QString name = QString::fromLatin1(e.name);
        const QImage img = draw(e.w, e.h, e.paint);
        if (!save_png(img, dir.filePath(name))) {
            return 1;
        }
        // Entries that leave the box out hold a default QSize, which is -1 by -1 and so not valid.
        if (e.shown.isValid()) {
            const QImage small = shown_copy(img, e.shown);
            if (small.isNull()) {
                std::fprintf(stderr, "make_icons: cannot scale %s\n", e.name);
                return 1;
            }
            if (!save_png(small, dir.filePath("shown/" + name))) {
                return 1;
            }
        }
    }
    return 0;
}
