// Entry of the core test programs: one QCoreApplication (the code under test has no widgets). The widget
// programs start from support/ui/WidgetTestMain.cpp instead.
#include "support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    prepareTestProgram();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
