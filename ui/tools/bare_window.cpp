// The smallest Qt Widgets program with the front end's window: the application object and
// one empty 1024 x 600 widget, shown. scripts/measure_ui.py runs it beside `ui` as the
// baseline for start-up time, memory and threads.

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Prints the absolute CLOCK_MONOTONIC time of the window's first paint, in the form `ui`
// logs it, then stops watching.
class FirstPaintStamp : public QObject {
public:
    explicit FirstPaintStamp(QWidget* watched) : QObject(watched) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            timespec now{};
            if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
                std::printf("[Main] clock_gettime(CLOCK_MONOTONIC) failed: %s\n",
                            std::strerror(errno));
            } else {
                std::printf("[Main] First paint at monotonic %lld.%06ld s\n",
                            static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
            }
            std::fflush(stdout);
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(1024, 600);
    new FirstPaintStamp(&window);
    window.show();
    return app.exec();
}
