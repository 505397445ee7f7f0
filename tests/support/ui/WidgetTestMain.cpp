// Entry of the widget test programs: one QApplication on the offscreen platform in the Fusion style.
#include "support/TestSupport.h"
#include "ui/Contrast.h"

#include <QApplication>
#include <QStyleFactory>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    prepareTestProgram();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(Contrast::readablePalette(QApplication::palette()));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
