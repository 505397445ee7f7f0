#include "dashboard/DashboardFixture.h"

#include "common/WorkTracker.h"
#include "operations/BulkAssignment.h"
#include "operations/SerialNumbers.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/operations/BulkAssignSheet.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>

class BulkSheetFixture : public DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        std::vector<std::string> list;
        for (int i = 0; i < 250; ++i)
            list.push_back(device("B" + std::to_string(i), "C02BULK" + std::to_string(1000 + i), i % 2 ? "S1" : "S2"));
        server.setDevices(list);
        server.setServers(servers({{"S1", "Main MDM"}, {"S2", "Lab & Loan MDM"}}));
        widget = std::make_unique<DashboardWidget>(context);
        widget->view()->setCoordinator(&coordinator);
        widget->resize(1100, 700);
        widget->show();
        widget->setOrganization(orgA);
        ASSERT_TRUE(waitUntil([&] { return completedRuns(orgA.id) > 0 && !widget->view()->isLoading(); }));
        processEvents();
    }
    void TearDown() override {
        widget.reset();
        DashboardFixture::TearDown();
    }
    BulkAssignSheet* openSheet() {
        widget->findChild<QAction*>(QStringLiteral("bulkAssignAction"))->trigger();
        processEvents();
        return visibleSheet();
    }
    BulkAssignSheet* visibleSheet() const {
        for (auto* s : widget->findChildren<BulkAssignSheet*>())
            if (s->isVisible())
                return s;
        return nullptr;
    }
    static QString serialsText(int from, int count) {
        QStringList lines{QStringLiteral("Serial Number")};
        for (int i = from; i < from + count; ++i)
            lines << QStringLiteral("C02BULK%1").arg(1000 + i);
        return lines.join(QStringLiteral("\r\n"));
    }

    std::unique_ptr<DashboardWidget> widget;
};

// Pasting counts the serials; the primary button follows the action and the server choice; a run with a
// failed batch keeps the sheet open with its closing text, and a clean run closes it.
TEST_F(BulkSheetFixture, PasteChooseRunAndFail) {
    BulkAssignSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(widget->isBulkSheetPresented());
    EXPECT_EQ(sheet->statusLabel()->text(), kBulkInitialStatus);
    EXPECT_EQ(sheet->foundLabel()->text(), QStringLiteral("Found: 0 devices"));
    EXPECT_FALSE(sheet->primaryButton()->isEnabled());
    EXPECT_EQ(sheet->serverPicker()->count(), 3);
    EXPECT_EQ(sheet->serverPicker()->itemText(0), QStringLiteral("Select a DMS..."));
    const QLabel* actionLabel = sheet->findChild<QLabel*>(QStringLiteral("actionLabel"));
    ASSERT_TRUE(actionLabel);
    EXPECT_EQ(actionLabel->text(), QStringLiteral("Action"));
    EXPECT_TRUE(actionLabel->isVisible());
    EXPECT_EQ(sheet->serverPicker()->itemText(2), QStringLiteral("Lab & Loan MDM"));

    sheet->serialEditor()->setPlainText(serialsText(0, 250) + QStringLiteral("\r\nC02BULK1000\r\nUNKNOWN-SERIAL"));
    EXPECT_EQ(sheet->foundLabel()->text(), QStringLiteral("Found: 252 devices")); // parsed serials, not devices
    EXPECT_EQ(sheet->primaryButton()->text(), QStringLiteral("Assign Devices"));
    EXPECT_FALSE(sheet->primaryButton()->isEnabled()); // "Select a DMS..." still chosen

    sheet->segment(int(BulkOperation::Unassign))->click();
    EXPECT_EQ(sheet->primaryButton()->text(), QStringLiteral("Unassign Devices"));
    EXPECT_TRUE(sheet->primaryButton()->isEnabled());
    EXPECT_TRUE(sheet->unassignWarning()->isVisible());
    EXPECT_FALSE(sheet->serverPicker()->isVisible());
    processEvents();
    saveScreenshot(sheet, QStringLiteral("bulk_sheet_unassign"));

    sheet->segment(int(BulkOperation::Assign))->click();
    sheet->serverPicker()->setCurrentIndex(1);
    EXPECT_EQ(sheet->model()->selectedServerID(), QStringLiteral("S1"));
    EXPECT_TRUE(sheet->primaryButton()->isEnabled());
    processEvents();
    saveScreenshot(sheet, QStringLiteral("bulk_sheet_serials_pasted"));

    // The first batch is answered slowly: every control but the primary button is disabled while the run is
    // under way.
    const FakeApiServer::Reply accepted{201, R"({"data":{"type":"orgDeviceActivities","id":"a"}})", {}};
    FakeApiServer::Reply slow = accepted;
    slow.held = true;
    server.script("POST", "/v1/orgDeviceActivities", {slow, FakeApiServer::Reply{503, "{}"}});
    const QDateTime started = clock.now();
    sheet->primaryButton()->click();
    ASSERT_TRUE(sheet->model()->isProcessing());
    processEvents();
    for (QWidget* w : QList<QWidget*>{sheet->segment(0), sheet->segment(1), sheet->serverPicker(),
                                      sheet->serialEditor(), sheet->importButton(), sheet->cancelButton()})
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    EXPECT_TRUE(sheet->progressBar()->isVisible());
    sheet->reject(); // Escape does not close a running sheet
    EXPECT_TRUE(sheet->isVisible());
    processEvents();
    saveScreenshot(sheet, QStringLiteral("bulk_sheet_running"));

    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !sheet->model()->isProcessing(); }));
    processEvents();
    ASSERT_EQ(visibleSheet(), sheet);
    EXPECT_EQ(sheet->statusLabel()->text(),
              QStringLiteral("Completed with 50 failed device operation(s). Review your credentials, DMS selection, "
                             "and current assignment state, then retry."));
    EXPECT_TRUE(sheet->primaryButton()->isEnabled());
    EXPECT_TRUE(sheet->serialEditor()->isEnabled());
    EXPECT_FALSE(sheet->progressBar()->isVisible());
    processEvents();
    saveScreenshot(sheet, QStringLiteral("bulk_sheet_after_failure"));
    // The first batch's devices are read again on their own; that ends before this test does.
    ASSERT_TRUE(waitUntil([&] { return indexRows(orgA.id).value("B199").lastSyncedAt >= started.addSecs(4); }));

    // Retrying the failed part alone succeeds and closes the sheet.
    sheet->serialEditor()->setPlainText(serialsText(200, 50));
    const QDateTime retried = clock.now();
    sheet->primaryButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !widget->isBulkSheetPresented(); }));
    // So is the refetch this run hands over.
    ASSERT_TRUE(waitUntil([&] { return indexRows(orgA.id).value("B249").lastSyncedAt >= retried.addSecs(4); }));
    processEvents();
    EXPECT_FALSE(visibleSheet());

    // Opened again, the sheet starts from scratch.
    sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->serialEditor()->toPlainText().isEmpty());
    EXPECT_EQ(sheet->model()->operation(), BulkOperation::Assign);
    EXPECT_EQ(sheet->serverPicker()->currentIndex(), 0);
    sheet->cancelButton()->click();
    processEvents();
    EXPECT_FALSE(widget->isBulkSheetPresented());
    EXPECT_FALSE(visibleSheet());
}

// "Import CSV File" opens a real open dialog for CSV and text files; an imported file replaces the text, a
// refused one leaves it and says why.
TEST_F(BulkSheetFixture, ImportThroughTheOpenDialog) {
    BulkAssignSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    sheet->importButton()->click();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (auto* d : sheet->findChildren<QFileDialog*>())
            if (d->isVisible())
                dialog = d;
        return dialog != nullptr;
    }));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("CSV or text files (*.csv *.txt)")});
    dialog->reject();
    processEvents();

    const QDir dir(makeScratchFolder());
    QFile good(dir.filePath(QStringLiteral("serials.txt")));
    ASSERT_TRUE(good.open(QIODevice::WriteOnly));
    good.write("C02BULK1001\nC02BULK1002\n");
    good.close();
    QFile bad(dir.filePath(QStringLiteral("latin1.csv")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("C02BULK100\xe9\n");
    bad.close();

    sheet->serialEditor()->setPlainText(QStringLiteral("TYPED-SERIAL-1"));
    QString next = good.fileName();
    sheet->setImportPathProvider([&] { return next; });
    sheet->importButton()->click();
    EXPECT_EQ(sheet->serialEditor()->toPlainText(), QStringLiteral("C02BULK1001\nC02BULK1002\n"));
    EXPECT_EQ(sheet->foundLabel()->text(), QStringLiteral("Found: 2 devices"));
    next = bad.fileName();
    sheet->importButton()->click();
    EXPECT_EQ(sheet->serialEditor()->toPlainText(), QStringLiteral("C02BULK1001\nC02BULK1002\n"));
    EXPECT_EQ(sheet->statusLabel()->text(), QStringLiteral("Couldn't import latin1.csv: the file is not UTF-8 text."));
}

// A run that ends after its dashboard moved on to another organization starts no refetch there: that
// organization's client would be asked for these devices and its list and index would take the answers.
TEST_F(BulkSheetFixture, RunOutlivingItsOrganizationHandsNothingToTheNextOne) {
    QPointer<BulkAssignSheet> sheet = openSheet();
    ASSERT_TRUE(sheet);
    sheet->serialEditor()->setPlainText(serialsText(0, 3));
    sheet->serverPicker()->setCurrentIndex(1);
    FakeApiServer::Reply slow{201, R"({"data":{"type":"orgDeviceActivities","id":"a"}})"};
    slow.held = true;
    server.script("POST", "/v1/orgDeviceActivities", slow);
    sheet->primaryButton()->click();
    ASSERT_TRUE(sheet->model()->isProcessing());

    const qsizetype runsOfB = completedRuns(orgB.id);
    widget->setOrganization(orgB);
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->model()->isProcessing(); }));
    ASSERT_TRUE(waitUntil([&] { return completedRuns(orgB.id) > runsOfB && !widget->view()->isLoading(); }));
    EXPECT_EQ(server.count("POST", "/v1/orgDeviceActivities"), 1);
    // A refetch is work the process waits for, and its pause is virtual: once nothing runs any more, a
    // refetch that had started would have made its reads.
    ASSERT_TRUE(waitUntil([] { return WorkTracker::allIdle(); }));
    EXPECT_EQ(server.count("GET", "/v1/orgDevices/B0"), 0);
}

// A pasted column of serials reads, counts, edits and copies back as it was pasted, though the editor
// keeps its lines in a few paragraphs rather than one each.
TEST_F(BulkSheetFixture, PastedLinesReadCountAndCopyAsPasted) {
    BulkAssignSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    QPlainTextEdit* editor = sheet->serialEditor();
    const QString pasted = serialsText(0, 150);
    QApplication::clipboard()->setText(pasted);
    editor->paste();
    const QString asLines = QString(pasted).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_EQ(editor->toPlainText(), asLines);
    EXPECT_LT(editor->document()->blockCount(), 10);
    // The header line is long enough to be taken for a serial, as the parse of the text would take it.
    EXPECT_EQ(sheet->foundLabel()->text(), QStringLiteral("Found: 151 devices"));

    QTextCursor cursor(editor->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("\nC02BULK0001"));
    EXPECT_EQ(sheet->foundLabel()->text(), QStringLiteral("Found: 152 devices"));
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::Down, QTextCursor::KeepAnchor, 2); // the header and the first serial
    cursor.removeSelectedText();
    EXPECT_EQ(sheet->foundLabel()->text(), QStringLiteral("Found: 150 devices"));
    // Edits across paragraphs and lines, a typed no-break space, a replacement of everything: the text the
    // count reads is the editor's text after each, and the count is what that text holds (counted by hand).
    const auto edit = [&](int from, int to, const QString& text, qsizetype serials) {
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        cursor.insertText(text);
        EXPECT_EQ(sheet->model()->csvText(), editor->toPlainText()) << from << "-" << to;
        EXPECT_EQ(sheet->model()->parsedSerialCount(), serials) << from << "-" << to;
        EXPECT_EQ(sheet->foundLabel()->text(), QStringLiteral("Found: %1 devices").arg(serials)) << from << "-" << to;
    };
    edit(5, 5, QStringLiteral("X"), 150); // C02BUXLK1001
    // From inside C02BULK1064 to the end of C02BULK1075: twelve serials go, three come.
    edit(760, 900, QStringLiteral("NEW\u00a0SERIAL\nSECOND-ONE\u2028THIRD-ONE"), 141);
    edit(0, 3, {}, 141); // BUXLK1001 is still long enough
    // The header, 21 whole lines and C02BULK1021 cut before its line break.
    edit(0, editor->document()->characterCount() - 1, pasted.left(300), 23);
    EXPECT_EQ(sheet->model()->parsedSerialCount(), parseSerialNumbers(editor->toPlainText()).size());

    editor->selectAll();
    editor->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), editor->toPlainText());
    EXPECT_TRUE(editor->toPlainText().startsWith(QStringLiteral("Serial Number\nC02BULK1000\n")));
    editor->moveCursor(QTextCursor::Start);
    processEvents();
    EXPECT_GT(editor->verticalScrollBar()->maximum(), 0) << "the pasted lines scroll";
    saveScreenshot(sheet, QStringLiteral("bulk_sheet_pasted_column"));
}

// By keyboard: Return presses the focused segment or button, as Space does. The button that started a run
// keeps the focus while the run is under way, and keys pressed meanwhile neither start a second run nor
// reach anything else; once the run ends with the sheet still open (a failed batch) the focus is still
// there. Return on "Cancel" closes.
TEST_F(BulkSheetFixture, ReturnPressesTheFocusedButtonAndTheFocusComesBackAfterARun) {
    BulkAssignSheet* sheet = openSheet();
    ASSERT_TRUE(sheet);
    QApplication::setActiveWindow(sheet);
    const auto returnOn = [](QWidget* control) {
        control->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), control);
        QTest::keyClick(control, Qt::Key_Return);
    };
    returnOn(sheet->segment(int(BulkOperation::Unassign)));
    EXPECT_EQ(sheet->model()->operation(), BulkOperation::Unassign);
    returnOn(sheet->segment(int(BulkOperation::Assign)));
    EXPECT_EQ(sheet->model()->operation(), BulkOperation::Assign);

    sheet->serialEditor()->setPlainText(serialsText(0, 250));
    sheet->serverPicker()->setCurrentIndex(1);
    FakeApiServer::Reply held{201, R"({"data":{"type":"orgDeviceActivities","id":"a"}})", {}};
    held.held = true;
    server.script("POST", "/v1/orgDeviceActivities", {held, FakeApiServer::Reply{503, "{}"}});
    const QDateTime started = clock.now();
    returnOn(sheet->primaryButton());
    ASSERT_TRUE(sheet->model()->isProcessing());
    const std::string activities = "/v1/orgDeviceActivities";
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", activities) == 1; }));
    EXPECT_EQ(QApplication::focusWidget(), sheet->primaryButton());
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Tab, Qt::Key_Escape}) {
        // Delivered as the window system does, to whatever holds the sheet's focus.
        QTest::keyClick(sheet->windowHandle(), key);
        processEvents();
        ASSERT_EQ(visibleSheet(), sheet) << int(key);
        EXPECT_EQ(QApplication::focusWidget(), sheet->primaryButton()) << int(key);
        EXPECT_TRUE(sheet->model()->isProcessing()) << int(key);
    }
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !sheet->model()->isProcessing(); }));
    processEvents();
    ASSERT_EQ(visibleSheet(), sheet);
    ASSERT_TRUE(sheet->primaryButton()->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), sheet->primaryButton());
    EXPECT_EQ(server.count("POST", activities), 2); // the run's two batches, and no run besides
    // The first batch's devices are read again on their own; that ends before this test does.
    ASSERT_TRUE(waitUntil([&] { return indexRows(orgA.id).value("B199").lastSyncedAt >= started.addSecs(4); }));

    returnOn(sheet->cancelButton());
    EXPECT_FALSE(widget->isBulkSheetPresented());
}
