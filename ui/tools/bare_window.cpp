// The smallest Qt Widgets program with the front end's window: the application object and
// one empty 1024 x 600 widget, shown. With --text the window also draws one line (the text
// of ui's first frame), so that it pays for the font set-up a window with text needs.
// scripts/measure_ui.py runs both beside `ui` as the baselines for start-up time, memory
// and threads.

#include <QApplication>
#include <QEvent>
#include <QLabel>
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
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
        auto* line = new QLabel(QStringLiteral("Connecting to ECU...."), &window);
        line->setAlignment(Qt::AlignCenter);
        line->resize(window.size());
    }
    new FirstPaintStamp(&window);
    window.show();
    return app.exec();
}
