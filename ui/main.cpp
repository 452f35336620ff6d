// The touch front end: builds the window, starts the broker link and runs the
// Qt event loop until the board stops the program.

#include "ui/shell/front_end.h"

int main(int argc, char* argv[]) {
    FrontEndProcess process(argc, argv);
    return process.run();
}
