// QTEST_MAIN with the station's application font, so that every measure of text in a
// widget test uses the metrics the station draws with.
#pragma once

#include <QApplication>
#include <QtTest>

#include "ui/window/ui_loader_page.h"

#define STATION_TEST_MAIN(TestObject)         \
    int main(int argc, char* argv[]) {        \
        QApplication app(argc, argv);         \
        set_application_font();               \
        TestObject tc;                        \
        QTEST_SET_MAIN_SOURCE_PATH            \
        return QTest::qExec(&tc, argc, argv); \
    }
