// The operation screens driven from the keyboard alone.
#include "dashboard/OperationProgress.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/operations/FetchProgressSheet.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

// Escape is the sheet's "Cancel": the run is asked to stop and the sheet goes, as a click would do.
TEST(FetchProgressKeyboard, EscapeRunsCancel) {
    QWidget window;
    window.resize(600, 400);
    window.show();
    OperationProgress progress;
    progress.setGenerating(true);
    FetchProgressSheet sheet(&progress, &window);
    ASSERT_TRUE(waitUntil([&] { return sheet.isVisible(); }));

    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_TRUE(progress.isCancelled());
    EXPECT_FALSE(progress.isGenerating());
    EXPECT_FALSE(sheet.isVisible());

    // A new run opens the sheet again; a window close (not a cancel) from the window manager does the same.
    progress.setGenerating(true);
    ASSERT_TRUE(waitUntil([&] { return sheet.isVisible(); }));
    EXPECT_FALSE(progress.isCancelled());
    sheet.close();
    EXPECT_TRUE(progress.isCancelled());
    EXPECT_FALSE(sheet.isVisible());
}
