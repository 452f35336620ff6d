// The touch front end: builds the window, starts the broker link and runs the
// Qt event loop until the board stops the program.

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>

#include "ui/shell/front_end.h"

int main(int argc, char* argv[]) {
    QElapsedTimer since_start;
    since_start.start();

    QApplication app(argc, argv);
    // Touch screen: no pointer is ever drawn.
    QApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
    FrontEnd front_end(since_start);
    return app.exec();
}
