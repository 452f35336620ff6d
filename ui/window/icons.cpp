#include "ui/window/icons.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <system_error>
#include <thread>
#include <utility>

#include "ui/base/log.h"

namespace {

struct Decoded {
    QImage image;
    QString error;  // the reader's error when image is null
};

// Any thread: QFile, QImageReader and QImage are reentrant.
Decoded decode_shown(const QString& path, QSize box) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {QImage(), file.errorString()};
    }
    // The format named by the suffix and no detection: the reader then creates that one
    // handler, instead of loading every image plugin to ask each whether it reads the file.
    QImageReader reader(&file, QFileInfo(path).suffix().toLower().toLatin1());
    reader.setAutoDetectImageFormat(false);
    // An unreadable header gives no size; read() below then says what is wrong.
    const QSize full = reader.size();
    if (full.isValid() && (full.width() > box.width() || full.height() > box.height())) {
        // The PNG handler decodes row by row into the scaled image: the full-size one
        // never exists.
        reader.setScaledSize(full.scaled(box, Qt::KeepAspectRatio));
    }
    Decoded out;
    if (!reader.read(&out.image)) {
        out.error = reader.errorString();
    }
    return out;
}

QPixmap to_pixmap(const QString& path, Decoded decoded) {
    if (decoded.image.isNull()) {
        log_line("[Icons] Cannot read " + path.toStdString() + ": " + decoded.error.toStdString());
        return {};
    }
    return QPixmap::fromImage(std::move(decoded.image));
}

}  // namespace

QPixmap load_shown_pixmap(const QString& path, QSize box) {
    return to_pixmap(path, decode_shown(path, box));
}

std::vector<QPixmap> load_shown_pixmaps(const std::vector<ShownImage>& images) {
    std::vector<Decoded> decoded(images.size());
    // Every other image: the even ones on a second thread, the odd ones on this one.
    auto decode_from = [&](std::size_t first) {
        for (std::size_t i = first; i < images.size(); i += 2) {
            decoded[i] = decode_shown(images[i].path, images[i].box);
        }
    };
    std::thread helper;
    try {
        helper = std::thread(decode_from, 0);
    } catch (const std::system_error&) {
        decode_from(0);  // no thread to be had: this one decodes them all
    }
    decode_from(1);
    if (helper.joinable()) {
        helper.join();
    }
    std::vector<QPixmap> pixmaps;
    pixmaps.reserve(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        pixmaps.push_back(to_pixmap(images[i].path, std::move(decoded[i])));
    }
    return pixmaps;
}
