// Images of the window, decoded once at the size they are shown.
//
// QIcon(path) keeps the image at its file size and scales it at every paint (a smooth
// scale of a 1024 x 1024 image also starts Qt's thread pool), and its reader asks every
// image plugin whether it reads the file. These read the file with the handler of its
// own format only (the file suffix: Qt's built-in one for PNG, no plugin) and decode it
// straight to the shown size, so the pixmap is the one painted, pixel for pixel, at a
// device pixel ratio of 1.
#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>
#include <vector>

// The image at path, scaled down with its aspect ratio kept to fit in box (never up).
// On a failure logs one line with the file and the reader's error and returns a null
// pixmap. GUI thread only, like every QPixmap.
QPixmap load_shown_pixmap(const QString& path, QSize box);

struct ShownImage {
    QString path;
    QSize box;
};

// load_shown_pixmap of each image, in order. The images are decoded on two threads: this
// one and a helper that has ended when this returns. GUI thread only.
std::vector<QPixmap> load_shown_pixmaps(const std::vector<ShownImage>& images);
