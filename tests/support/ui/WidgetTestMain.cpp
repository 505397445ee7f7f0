// Entry of the widget test programs: one QApplication on the offscreen platform in the application's style.
#include "support/TestSupport.h"
#include "ui/Contrast.h"
#include "ui/FocusRingStyle.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    prepareTestProgram();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setStyle(new FocusRingStyle);
    QApplication::setPalette(Contrast::readablePalette(QApplication::palette()));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
