/*
 * Runs the inventory export from the devices a dashboard shows to the CSV text and the saved file.
 * The first tests drive an InventoryExporter on a bare dashboard view and check lookups, pauses,
 * progress texts and the resulting document; the later ones go through the widget with its options
 * sheet, progress sheet and save dialog. The CSV is read back by a reader of its own and compared
 * field by field. A run that succeeds leaves its document set and isExporting true until the
 * saving is over, so tests without a widget reset both by hand between runs. Held server replies
 * stop a run at a chosen device.
 */
#include "dashboard/DashboardFixture.h"

#include "common/CsvText.h"
#include "common/WorkTracker.h"
#include "operations/InventoryExport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/operations/ExportOptionsSheet.h"
#include "ui/operations/FetchProgressSheet.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>

namespace {
// A device resource as the API sends it, with the attributes given.
std::string resource(const QString& id, const QJsonObject& attributes, const QString& serverID = {}) {
    QJsonObject relationships;
    // With a server id the relationship carries data that names it. Without one the relationship
    // is still present but holds only a link, so the resource tells nothing about which server it
    // is.
    if (!serverID.isEmpty())
        relationships[QStringLiteral("assignedServer")] =
            QJsonObject{{QStringLiteral("data"), QJsonObject{{QStringLiteral("type"), QStringLiteral("mdmServers")},
                                                             {QStringLiteral("id"), serverID}}}};
    else
        relationships[QStringLiteral("assignedServer")] =
            QJsonObject{{QStringLiteral("links"), QJsonObject{{QStringLiteral("self"), QStringLiteral("x")}}}};
    const QJsonObject o{{QStringLiteral("type"), QStringLiteral("orgDevices")},
                        {QStringLiteral("id"), id},
                        {QStringLiteral("attributes"), attributes},
                        {QStringLiteral("relationships"), relationships}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// An RFC 4180 reader: quoted fields may hold commas, doubled quotes and line breaks; every record ends
// with a line feed.
QList<QStringList> readCsv(const QString& text) {
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    // Tells a quote that opens a field from one in the middle of it: in ab"c the quote is kept as
    // text. An empty field has not started, so a quote right after a comma or line feed opens a
    // quoted field.
    bool fieldStarted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                // Inside quotes a quote is either half of a doubled pair or the end. For "a""b"
                // the first of the pair sees its twin, one quote is added, the second is skipped,
                // and the field reads a"b.
                if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"') && !fieldStarted) {
            quoted = true;
            fieldStarted = true;
        } else if (c == QLatin1Char(',')) {
            record << field;
            field.clear();
            fieldStarted = false;
        } else if (c == QLatin1Char('\n')) {
            // Only the line feed ends a record. A carriage return outside quotes falls through to
            // the last branch and stays in the field, so a record ending in CR LF would show up as
            // a wrong last value.
            record << field;
            records << record;
            record.clear();
            field.clear();
            fieldStarted = false;
        } else {
            field += c;
            fieldStarted = true;
        }
    }
    // Text after the last line feed never reaches the result, so a file cut short also comes out
    // one record too few. The check does not stop the caller, which still gets the records read so
    // far.
    EXPECT_TRUE(record.isEmpty() && field.isEmpty() && !quoted) << "text does not end with a line feed";
    return records;
}

// What a spreadsheet should see of a value: formula starters carry an apostrophe, the lone "-" does not.
QString neutralised(const QString& value) {
    // Only the first character counts: "-12" becomes "'-12" and "=1+2" becomes "'=1+2", while
    // "a=b" and the lone "-" stay as they are. The empty check comes first because an empty string
    // has no front character.
    static const QString starters = QStringLiteral("=+-@\t\r");
    if (!value.isEmpty() && value != QLatin1String("-") && starters.contains(value.front()))
        return QLatin1Char('\'') + value;
    return value;
}

// The expected fields of one device, in the column order of the default export. Comparison is by
// position, so a column added to or moved in the export has to be added or moved here as well. The
// DMS name is passed in because a looked-up name ends up in the document only, not in the device
// the view holds.
QStringList rowValues(const MSPDevice& d, const QString& dms) {
    return {d.serialNumber,
            d.model,
            d.storage,
            d.color,
            d.mdmStatus,
            dms,
            exportDateText(d.addedDate),
            d.source,
            d.orderNumber,
            exportDateText(d.orderDate),
            d.imei,
            d.eid,
            d.partNumber,
            d.productType,
            d.wifiMac,
            d.ethernetMac,
            d.bluetoothMac};
}
} // namespace

// Exports from a bare view, without any widget. That means nothing saves the document, and
// optionsPresented is a plain flag that plays the part of the options sheet.
class SmartExportFixture : public DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        server.setServers(servers({{"S1", "Main MDM"}, {"S2", "Lab MDM"}}));
    }
    void TearDown() override {
        // The exporter was built on a raw pointer to the view, so it goes before the base class
        // takes its own state down.
        m_exporter.reset();
        DashboardFixture::TearDown();
    }
    // Every text and progress value the progress sheet would show, in order.
    void recordPresentation(DashboardView* v) {
        // One signal covers several properties, so the lambda keeps the last text and value it saw
        // and records only real changes: two signals with the same text give one entry. The
        // starting values are captured at the call and not recorded, so this must be called before
        // the run to be observed.
        OperationProgress* p = &v->progress();
        QObject::connect(p, &OperationProgress::changed,
                         [this, p, text = p->statusText(), value = p->progress()]() mutable {
                             if (text != p->statusText())
                                 texts << (text = p->statusText());
                             if (value != p->progress())
                                 progressValues << (value = p->progress());
                         });
    }
    // The export of the dashboard under test, as its widget holds one; a run that starts closes the options
    // sheet, as the widget does.
    InventoryExporter& exporter() {
        // Built on first use and then kept for the whole test, so settings, document and the
        // exporting flag carry over from one run to the next. The view must exist by the first
        // call.
        if (!m_exporter) {
            m_exporter = std::make_unique<InventoryExporter>(view.get());
            QObject::connect(m_exporter.get(), &InventoryExporter::started, [this] { optionsPresented = false; });
        }
        return *m_exporter;
    }
    // Counts the requests logged since the log was last cleared. It takes the API id, not the
    // serial number.
    int lookups(const QString& id) const {
        return server.count("GET", "/v1/orgDevices/" + id.toStdString() + "/assignedServer");
    }

    QStringList texts;
    QList<double> progressValues;
    bool optionsPresented = false;
    std::unique_ptr<InventoryExporter> m_exporter;
};

// Which devices are looked up, what their DMS field becomes, and the pauses that follow the lookups.
TEST_F(SmartExportFixture, LookupTriggerMatrix) {
    struct Row {
        const char* id;
        const char* status;
        std::optional<QString> liveDMS;
        bool lookedUp;    // with "Assigned DMS" on
        QString dmsField; // with "Assigned DMS" on
    };
    // The name holds a comma and quotes, so the same rows also show that a looked-up name is
    // quoted properly in the file.
    const QString found = QStringLiteral("Found, \"MDM\"");
    // A lookup needs the exact status "ASSIGNED" together with a name that is unset or "-". An
    // empty name counts as known and is exported empty (L3), and the lower-case status of L7 does
    // not match, so it gets "-" without a lookup. L8 and L9 are looked up in vain and fall back to
    // "-".
    const Row rows[] = {
        {"L1", "ASSIGNED", std::nullopt, true, found},
        {"L2", "ASSIGNED", QStringLiteral("-"), true, found},
        {"L3", "ASSIGNED", QString(), false, QString()},
        {"L4", "ASSIGNED", QStringLiteral("Main MDM"), false, QStringLiteral("Main MDM")},
        {"L5", "UNASSIGNED", std::nullopt, false, QStringLiteral("-")},
        {"L6", "UNASSIGNED", QStringLiteral("-"), false, QStringLiteral("-")},
        {"L7", "assigned", std::nullopt, false, QStringLiteral("-")},
        {"L8", "ASSIGNED", std::nullopt, true, QStringLiteral("-")}, // the peer knows no server: unavailable
        {"L9", "ASSIGNED", std::nullopt, true, QStringLiteral("-")}, // throttled, not retried
    };
    std::vector<std::string> list;
    for (const Row& r : rows)
        list.push_back(device(r.id, std::string("SER-") + r.id));
    server.setDevices(list);
    // The name is put into a JSON reply as it stands, so its quotes carry a backslash here that
    // parsing takes away again.
    for (const char* id : {"L1", "L2"})
        server.setAssignedServer(id, "S9", "Found, \\\"MDM\\\"");
    server.script("GET", "/v1/orgDevices/L9/assignedServer", FakeApiServer::Reply{429, "{}", {{"Retry-After", "2"}}});

    makeView();
    showAndWait(orgA);
    // The wanted states are written into the view's list after the load, each on a copy of the
    // device that then replaces the original. The server id is cleared as well, so that only the
    // status and the live name bear on whether a device is looked up.
    for (const Row& r : rows) {
        for (MSPDevice d : view->deviceList().devices()) {
            if (d.apiID == QLatin1String(r.id)) {
                d.mdmStatus = QString::fromLatin1(r.status);
                d.liveDMS = r.liveDMS;
                d.assignedServerId.reset();
                view->deviceList().replaceDevice(d);
            }
        }
    }
    recordPresentation(view.get());
    // The load may have slept too; everything before this mark is cut off when the pauses are
    // checked.
    const qsizetype sleepsBefore = sleeper.sleeps().size();
    runTask(exporter().generateSmartCSV());

    const QList<MSPDevice> shown = view->filteredDevices();
    ASSERT_TRUE(exporter().document());
    const QList<QStringList> records = readCsv(exporter().document()->text);
    // One header and nine devices make ten records. The records follow the order of the devices
    // shown, not that of the table above, so the loop finds each expectation by id and reads
    // record i + 1 to step over the header.
    ASSERT_EQ(records.size(), 1 + qsizetype(std::size(rows)));
    const int dmsColumn = int(records.first().indexOf(QStringLiteral("Assigned DMS")));
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const Row* row = nullptr;
        for (const Row& r : rows)
            if (shown[i].apiID == QLatin1String(r.id))
                row = &r;
        ASSERT_TRUE(row);
        SCOPED_TRACE(row->id);
        EXPECT_EQ(lookups(shown[i].apiID), row->lookedUp ? 1 : 0);
        EXPECT_EQ(records[i + 1][dmsColumn], row->dmsField);
    }
    // 200 ms after each of the four lookups, then 500 ms before the save dialog (the coordinator's own
    // waits after the throttled answer come on top).
    const QList<qint64> sleeps = sleeper.sleeps().mid(sleepsBefore);
    // The four are L1, L2, L8 and L9: failed lookups are followed by the pause as well. They are
    // counted by value because other waits may lie between them.
    EXPECT_EQ(sleeps.count(200), 4);
    EXPECT_EQ(sleeps.last(), 500);

    // The progress sheet's texts, in order; the export wrote nothing back.
    QStringList expectedTexts{QStringLiteral("Starting...")};
    for (qsizetype i = 0; i < shown.size(); ++i)
        expectedTexts << QStringLiteral("Processing %1 of 9: ").arg(i + 1) + shown[i].serialNumber;
    // The closing empty text makes eleven entries: the start, nine devices and the reset.
    expectedTexts << QString();
    EXPECT_EQ(texts, expectedTexts);
    EXPECT_DOUBLE_EQ(progressValues.last(), 1.0);
    EXPECT_EQ(progressValues.size(), 9); // one step per device
    EXPECT_FALSE(view->progress().isGenerating());
    EXPECT_FALSE(optionsPresented);
    EXPECT_TRUE(exporter().isExporting());
    for (const MSPDevice& d : view->deviceList().devices()) {
        if (d.apiID == QLatin1String("L1")) {
            EXPECT_EQ(d.liveDMS, std::nullopt);
        }
    }

    // With "Assigned DMS" off nobody is looked up.
    server.clearLog();
    // The finished run still counts as exporting, since its document was never saved.
    exporter().setExporting(false);
    ExportConfig config;
    config.includeDMS = false;
    exporter().setExportConfig(config);
    runTask(exporter().generateSmartCSV());
    for (const Row& r : rows)
        EXPECT_EQ(lookups(QString::fromLatin1(r.id)), 0) << r.id;
    EXPECT_FALSE(exporter().document()->text.contains(QStringLiteral("Assigned DMS")));
}

// No credentials: the alert of the dashboard, the progress sheet closes, no file. No devices shown: the
// header only.
TEST_F(SmartExportFixture, MissingKeyAndEmptyList) {
    server.setDevices({device("E1", "SER-E1", "S1")});
    makeView();
    showAndWait(orgA);

    // A search without matches empties the list of devices shown while the organization and its
    // key stay in place, so this run succeeds with nothing to write.
    view->setSearchText(QStringLiteral("nothing matches this"));
    recordPresentation(view.get());
    runTask(exporter().generateSmartCSV());
    ASSERT_TRUE(exporter().document());
    EXPECT_EQ(exporter().document()->text, exportHeaderLine(ExportConfig{}));
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Starting..."), QString()}));
    EXPECT_TRUE(exporter().isExporting());

    exporter().setExporting(false);
    // The document of the run before is dropped, so that an empty one at the end really shows that
    // the failed run set none.
    exporter().setDocument(std::nullopt);
    runTask(secrets.remove(OrganizationCredentialStore::accountName(orgA.id)));
    // Raised by hand so that the check below can see it fall: the run announces its start, which
    // closes the options, even though it then finds no key.
    optionsPresented = true;
    runTask(exporter().generateSmartCSV());
    EXPECT_TRUE(view->showError());
    EXPECT_EQ(
        view->errorAlertMessage(),
        QStringLiteral("Missing private key for Acme Schools. Open organization settings and re-enter credentials."));
    EXPECT_FALSE(optionsPresented);
    EXPECT_FALSE(view->progress().isGenerating());
    EXPECT_EQ(view->progress().statusText(), QString()); // no "Starting..." left for the toolbar's status line
    EXPECT_FALSE(exporter().isExporting());
    EXPECT_FALSE(exporter().document());
}

// A dashboard that shows another organization before the export ends is offered nothing: the file would
// carry the first organization's devices under the second one's name.
TEST_F(SmartExportFixture, SupersededExportOffersNothing) {
    // S404 is not among the listed servers, so the export has to look the name up and there is a
    // request to hold.
    server.setDevices({device("X1", "SER-X1", "S404")});
    server.setAssignedServer("X1", "S404", "Far MDM");
    // The lookup's answer is held until the dashboard has moved on, so the export is still running then.
    FakeApiServer::Reply held{200,
                              R"({"data":{"type":"mdmServers","id":"S404","attributes":{"serverName":"Far MDM"}}})"};
    held.held = true;
    server.script("GET", "/v1/orgDevices/X1/assignedServer", held);
    makeView();
    showAndWait(orgA);
    // The task begins at the call and runs to its first wait. It is kept in a variable so that the
    // test can act while it is under way and await its end later.
    QCoro::Task<> running = exporter().generateSmartCSV();
    ASSERT_TRUE(waitUntil([&] { return lookups(QStringLiteral("X1")) == 1; }));
    view->setOrganization(orgB);
    // Guards the point of the test: had the export already ended, changing the organization would
    // not have overtaken anything.
    EXPECT_FALSE(running.isReady());
    server.releaseHeld();
    runTask(std::move(running));
    processEvents();
    EXPECT_FALSE(exporter().document());
    EXPECT_FALSE(exporter().isExporting());
}

// The progress sheet's "Cancel" is seen before each device: the device under way is finished, no later one
// is looked up, and the export ends without a document or a save dialog, also when a newer export has opened
// the sheet again meanwhile (that one runs on and offers its own file).
TEST_F(SmartExportFixture, CancelFinishesTheDeviceUnderWayAndOffersNothing) {
    server.setDevices({device("X1", "SER-X1", "S404"), device("X2", "SER-X2", "S404")});
    server.setAssignedServer("X1", "S404", "Far MDM");
    server.setAssignedServer("X2", "S404", "Far MDM");
    makeView();
    showAndWait(orgA);
    FakeApiServer::Reply held{200,
                              R"({"data":{"type":"mdmServers","id":"S404","attributes":{"serverName":"Far MDM"}}})"};
    held.held = true;
    // With X1 held, the cancelled run never gets to X2, so X2 has no lookup. With X2 held, that
    // one lookup is already out and is finished. In the last case the single lookup of X2 belongs
    // to the newer export, while X1 is asked for by both runs.
    const struct {
        const char* name;
        const char* cancelDuring; // the device whose lookup is held when "Cancel" comes
        bool newerExport;
        int lookupsOfX2;
    } cases[] = {
        {"during the first device", "X1", false, 0},
        {"during the last device", "X2", false, 1},
        {"then a newer export", "X1", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server log and the exporter are shared by the cases, so each starts from an empty
        // log, no running export and no document.
        server.clearLog();
        exporter().setExporting(false);
        exporter().setDocument(std::nullopt);
        server.script("GET", std::string("/v1/orgDevices/") + c.cancelDuring + "/assignedServer", held);
        const qsizetype sleepsBefore = sleeper.sleeps().size();
        QCoro::Task<> running = exporter().generateSmartCSV();
        ASSERT_TRUE(waitUntil([&] { return lookups(QString::fromLatin1(c.cancelDuring)) == 1; }));
        view->progress().requestCancel(); // the sheet's "Cancel"
        std::optional<QCoro::Task<>> newer;
        if (c.newerExport) {
            // The first held answer went to the older run's lookup of X1, so the newer run gets an
            // ordinary answer for X1 and moves on to X2, where it is held in turn. Both runs are
            // now under way at once, the older one cancelled and the newer one not.
            server.script("GET", "/v1/orgDevices/X2/assignedServer", held);
            newer = exporter().generateSmartCSV();
            ASSERT_TRUE(waitUntil([&] { return lookups(QStringLiteral("X2")) == 1; }));
        }
        // Lets go of every held answer at once. The older run is awaited first, so its ending has
        // the chance to disturb the newer one, which the checks below would notice.
        server.releaseHeld();
        runTask(std::move(running));
        if (newer)
            runTask(std::move(*newer));
        processEvents();
        EXPECT_EQ(lookups(QStringLiteral("X1")), c.newerExport ? 2 : 1);
        EXPECT_EQ(lookups(QStringLiteral("X2")), c.lookupsOfX2);
        EXPECT_FALSE(view->progress().isGenerating());
        EXPECT_EQ(view->progress().statusText(), QString());
        if (c.newerExport) {
            ASSERT_TRUE(exporter().document());
            // The commas on both sides match a whole field, so a count of 2 means that X1 and X2
            // both carry the name.
            EXPECT_EQ(exporter().document()->text.count(QStringLiteral(",Far MDM,")), 2);
            EXPECT_TRUE(exporter().isExporting());
        } else {
            EXPECT_FALSE(exporter().document());
            EXPECT_FALSE(exporter().isExporting());
            // The 500 ms pause comes only ahead of the save dialog, so its absence shows that the
            // cancelled run ended before that step. Pauses from earlier cases are cut off first.
            EXPECT_FALSE(sleeper.sleeps().mid(sleepsBefore).contains(500)) << "the save dialog's pause was taken";
        }
    }
}

// Puts a real widget around the export, with the view and exporter the widget owns. Tests here
// must go through widget->exporter(), because the inherited exporter() works on the fixture's own
// view instead.
class ExportWidgetFixture : public SmartExportFixture {
protected:
    void SetUp() override {
        SmartExportFixture::SetUp();
        scratch = QDir(makeScratchFolder());
    }
    void TearDown() override {
        // The widget uses the context and the coordinator of the base fixture, so it is destroyed
        // before they are taken down.
        widget.reset();
        SmartExportFixture::TearDown();
    }
    void showWidget(const Item& item) {
        widget = std::make_unique<DashboardWidget>(context);
        // The coordinator has to be in place before the organization is set, since setting it
        // starts the load that is awaited below.
        widget->view()->setCoordinator(&coordinator);
        widget->resize(1100, 700);
        widget->show();
        widget->setOrganization(item);
        // A failed assertion leaves only this helper, and the test goes on after the call. The
        // wait asks for any completed run of the organization, so it suits the first time an
        // organization is shown.
        ASSERT_TRUE(waitUntil([&] { return completedRuns(item.id) > 0 && !widget->view()->isLoading(); }));
        processEvents();
    }
    QAction* action(const char* name) const { return widget->findChild<QAction*>(QLatin1String(name)); }
    // Returns the first child of the type that is visible, or null. Sheets that were closed can
    // remain as hidden children, so a plain child search would not tell whether one is open.
    template <typename T> T* visible() const {
        for (T* w : widget->findChildren<T*>())
            if (w->isVisible())
                return w;
        return nullptr;
    }

    std::unique_ptr<DashboardWidget> widget;
    QDir scratch;
};

// 1,000 devices with awkward values through the whole export: options, progress, save, and the file read
// back field by field.
TEST_F(ExportWidgetFixture, ThousandDeviceRoundTrip) {
    const QStringList awkward = {
        QStringLiteral("plain"),
        QStringLiteral("with, comma"),
        QStringLiteral("with \"quotes\""),
        QStringLiteral("line\nfeed"),
        QStringLiteral("carriage\rreturn"),
        QStringLiteral("=1+2"),
        QStringLiteral("+44 20 7946"),
        QStringLiteral("-12"),
        QStringLiteral("@home"),
        QStringLiteral("\ttabbed"),
        QStringLiteral("Zo\u00eb \u00d1and\u00fa \u6771\u4eac"),
        QString(),
        QStringLiteral("-"),
        QStringLiteral("\rfirst"),
        QStringLiteral("a,\"b\"\r\nc"),
    };
    std::vector<std::string> list;
    for (int i = 0; i < 1000; ++i) {
        // Spreads the fifteen values over the columns: 7 and 15 share no factor, so any fifteen
        // devices in a row take each column through all of them. For salt 1, device 0 gets entry
        // 1, "with, comma", and device 1 gets entry 8, "@home".
        const auto pick = [&](int salt) { return awkward[(i * 7 + salt) % awkward.size()]; };
        // Every fiftieth serial, such as "=SER7" and "=SER57", starts like a formula; the others
        // are padded, as in "SER00008". The day stays within 1 to 28 so that each month has it:
        // device 13 was added on 14 February. Every tenth device has a null order date.
        const QJsonObject a{
            {QStringLiteral("serialNumber"),
             i % 50 == 7 ? QStringLiteral("=SER%1").arg(i) : QStringLiteral("SER%1").arg(i, 5, 10, QLatin1Char('0'))},
            {QStringLiteral("deviceModel"), pick(1)},
            {QStringLiteral("productFamily"), QStringLiteral("iPad")},
            {QStringLiteral("productType"), pick(2)},
            {QStringLiteral("deviceCapacity"), pick(3)},
            {QStringLiteral("partNumber"), pick(4)},
            {QStringLiteral("orderNumber"), pick(5)},
            {QStringLiteral("color"), pick(6)},
            {QStringLiteral("status"), i % 3 ? QStringLiteral("ASSIGNED") : QStringLiteral("UNASSIGNED")},
            {QStringLiteral("addedToOrgDateTime"), QStringLiteral("2024-%1-%2T23:50:00Z")
                                                       .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                                                       .arg(1 + i % 28, 2, 10, QLatin1Char('0'))},
            {QStringLiteral("orderDateTime"),
             i % 10 ? QJsonValue(QStringLiteral("2023-06-15T00:10:00Z")) : QJsonValue()},
            {QStringLiteral("imei"), QJsonArray{pick(7)}},
            {QStringLiteral("eid"), pick(8)},
            {QStringLiteral("purchaseSourceType"), pick(9)},
            {QStringLiteral("wifiMacAddress"), pick(10)},
            {QStringLiteral("bluetoothMacAddress"), pick(11)},
            {QStringLiteral("ethernetMacAddress"), pick(12)},
        };
        // Most assigned devices name a listed server; every 100th names one the list lacks and is looked up.
        QString serverID;
        // Multiples of three are unassigned and name no server. Of the rest, device 1 names S404,
        // device 2 names S2 and device 5 names S1.
        if (i % 3)
            serverID = i % 100 == 1 ? QStringLiteral("S404") : (i % 2 ? QStringLiteral("S1") : QStringLiteral("S2"));
        list.push_back(resource(QStringLiteral("ID%1").arg(i), a, serverID));
        // The name starts with an equals sign and holds a comma and quotes, so a value that comes
        // from a lookup must get both the apostrophe and the quoting, just like the device's own
        // fields.
        if (serverID == QLatin1String("S404"))
            server.setAssignedServer("ID" + std::to_string(i), "S404", "=Lookup, \\\"MDM\\\"");
    }
    server.setDevices(list);
    showWidget(orgA);
    DashboardView* v = widget->view();
    ASSERT_EQ(v->deviceList().devices().size(), 1000);

    QString savedAt;
    QString suggested;
    // Takes the place of the save dialog: it is given the suggested path and returns the one to
    // write to.
    widget->setSavePathProvider([&](const QString& path) {
        suggested = path;
        savedAt = scratch.filePath(QStringLiteral("export.csv"));
        return savedAt;
    });
    action("exportAction")->trigger();
    auto* options = visible<ExportOptionsSheet>();
    ASSERT_TRUE(options);
    options->exportButton()->click();
    // Both conditions are needed. The path is set inside the provider, before the file is written,
    // and the end of the export alone would not show that a path was ever asked for.
    ASSERT_TRUE(waitUntil([&] { return !savedAt.isEmpty() && !widget->exporter()->isExporting(); }));
    EXPECT_EQ(QFileInfo(suggested).fileName(), QStringLiteral("Acme Schools_Inventory.csv"));

    QFile file(savedAt);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The file must start with the header itself, without a UTF-8 byte order mark.
    EXPECT_FALSE(bytes.startsWith("\xef\xbb\xbf"));
    const QList<QStringList> records = readCsv(QString::fromUtf8(bytes));
    const QList<MSPDevice> shown = v->filteredDevices();
    // The header and 1,000 devices, although many fields hold line breaks: these must stay inside
    // quotes and not add records.
    ASSERT_EQ(records.size(), 1001);
    // Joining with bare commas gives the header back only as long as no column title needs
    // quoting.
    EXPECT_EQ(records.first().join(QLatin1Char(',')) + QLatin1Char('\n'), exportHeaderLine(ExportConfig{}));
    int lookedUp = 0;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const MSPDevice& d = shown[i];
        // The view still holds the state from before the export, so for devices on S404 the
        // expected name is filled in from what the server was told to answer.
        QString dms = d.liveDMS.value_or(QStringLiteral("-"));
        if (d.assignedServerId == QLatin1String("S404")) {
            dms = QStringLiteral("=Lookup, \"MDM\"");
            ++lookedUp;
        }
        QStringList expected;
        for (const QString& value : rowValues(d, dms))
            expected << neutralised(value);
        // Stops at the first row that differs, as one slip in the quoting would otherwise shift
        // and report all the rows after it.
        ASSERT_EQ(records[i + 1], expected) << "row " << i + 1 << " (" << d.serialNumber.toStdString() << ")";
    }
    // Ten devices have a number ending in 01 (1, 101 up to 901). 201, 501 and 801 are multiples of
    // three and have no server, which leaves seven.
    EXPECT_EQ(lookedUp, 7);
    EXPECT_FALSE(widget->findChild<QLabel*>(QStringLiteral("exportStatusLine"))->isVisible());
}

// The options sheet edits the dashboard's switches directly; Cancel keeps them. The progress sheet shows
// the run; its Cancel ends it after the device under way, with no save dialog and no file. A failed write
// says why; a cancelled dialog says nothing.
TEST_F(ExportWidgetFixture, OptionsProgressAndSaveOutcomes) {
    // P1's server is in the list and needs no lookup; P2 and P3 name servers the list lacks. The
    // run therefore passes P1 and has two lookups ahead of it.
    server.setDevices({device("P1", "SER-P1", "S1"), device("P2", "SER-P2", "S77"), device("P3", "SER-P3", "S78")});
    server.setAssignedServer("P2", "S77", "Remote MDM");
    server.setAssignedServer("P3", "S78", "Far MDM");
    showWidget(orgA);
    DashboardView* v = widget->view();

    action("exportAction")->trigger();
    auto* options = visible<ExportOptionsSheet>();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->toggles().size(), 15);
    for (QCheckBox* c : options->toggles())
        EXPECT_TRUE(c->isChecked());
    options->toggle(QStringLiteral("IMEI"))->click();
    options->toggle(QStringLiteral("Source / Reseller"))->click();
    EXPECT_FALSE(widget->exporter()->exportConfig().includeIMEI);
    EXPECT_FALSE(widget->exporter()->exportConfig().includeSource);
    saveScreenshot(options, QStringLiteral("export_options"));
    options->cancelButton()->click();
    processEvents();
    EXPECT_FALSE(widget->isExportOptionsPresented());
    EXPECT_FALSE(visible<ExportOptionsSheet>());
    EXPECT_FALSE(widget->exporter()->exportConfig().includeIMEI);

    // A held lookup holds the run while the progress sheet is looked at.
    FakeApiServer::Reply held{200,
                              R"({"data":{"type":"mdmServers","id":"S77","attributes":{"serverName":"Remote MDM"}}})"};
    held.held = true;
    server.script("GET", "/v1/orgDevices/P2/assignedServer", held);
    QString savedAt;
    int saveOffers = 0;
    widget->setSavePathProvider([&](const QString&) {
        ++saveOffers;
        return savedAt = scratch.filePath(QStringLiteral("first.csv"));
    });
    // Opening the sheet a second time must show the switches as they were left, with IMEI still
    // off.
    action("exportAction")->trigger();
    options = visible<ExportOptionsSheet>();
    ASSERT_TRUE(options);
    EXPECT_FALSE(options->toggle(QStringLiteral("IMEI"))->isChecked());
    options->exportButton()->click();
    ASSERT_TRUE(waitUntil([&] {
        return visible<FetchProgressSheet>() && v->progress().statusText().startsWith(QStringLiteral("Processing"));
    }));
    processEvents();
    auto* progress = visible<FetchProgressSheet>();
    EXPECT_FALSE(visible<ExportOptionsSheet>());
    EXPECT_EQ(progress->statusLabel()->text(), v->progress().statusText());
    EXPECT_GT(progress->progressBar()->value(), 0);
    saveScreenshot(progress, QStringLiteral("export_progress_sheet"));
    // The click comes while P2's lookup is held, so the sheet has to close without waiting for the
    // server. The answer is released only afterwards.
    progress->cancelButton()->click();
    processEvents();
    EXPECT_FALSE(visible<FetchProgressSheet>());
    server.releaseHeld();
    // The checks that follow are about things that must not happen and give no event to wait for,
    // so all background work is allowed to finish first.
    ASSERT_TRUE(waitUntil([] { return WorkTracker::allIdle(); }));
    processEvents();
    EXPECT_EQ(lookups(QStringLiteral("P2")), 1);
    EXPECT_EQ(lookups(QStringLiteral("P3")), 0);
    EXPECT_EQ(saveOffers, 0);
    EXPECT_FALSE(visible<QFileDialog>());
    EXPECT_FALSE(widget->exporter()->isExporting());
    EXPECT_FALSE(QFile::exists(scratch.filePath(QStringLiteral("first.csv"))));
    EXPECT_FALSE(widget->findChild<QLabel*>(QStringLiteral("exportStatusLine"))->isVisible());

    // Run to its end, the file holds the columns chosen.
    action("exportAction")->trigger();
    options = visible<ExportOptionsSheet>();
    ASSERT_TRUE(options);
    options->exportButton()->click();
    // The cancelled run offered nothing, so the first offer belongs to this run.
    ASSERT_TRUE(waitUntil([&] { return saveOffers == 1 && !widget->exporter()->isExporting(); }));
    const QString first = readDocumentText(savedAt);
    // "Order Number" directly after "Date Added" shows that the source column, switched off
    // earlier, is left out; it would stand between the two.
    EXPECT_TRUE(first.startsWith(
        QStringLiteral("Serial Number,Model,Storage,Color,DMS Status,Assigned DMS,Date Added,Order Number,")));
    EXPECT_TRUE(first.contains(QStringLiteral(",Remote MDM,")));

    // A write that fails says so next to the toolbar; nothing claims the file was saved.
    widget->setSavePathProvider([&](const QString&) { return scratch.filePath(QStringLiteral("gone/second.csv")); });
    // Starts the export without the options sheet. The task ends with the document made, while the
    // save follows on its own, hence the wait for the status line.
    runTask(widget->exporter()->generateSmartCSV());
    auto* line = widget->findChild<QLabel*>(QStringLiteral("exportStatusLine"));
    ASSERT_TRUE(waitUntil([&] { return line->isVisible(); }));
    EXPECT_TRUE(line->text().startsWith(QStringLiteral("Couldn't save second.csv: "))) << line->text().toStdString();
    // Longer than the fixed part means that a reason follows the colon.
    EXPECT_GT(line->text().size(), QStringLiteral("Couldn't save second.csv: ").size());
    EXPECT_FALSE(QFile::exists(scratch.filePath(QStringLiteral("gone/second.csv"))));
    processEvents();
    saveScreenshot(widget.get(), QStringLiteral("dashboard_export_save_failed"));

    // The real dialog: a save dialog with the CSV filter and the suggested name; cancelling it is silent.
    widget->setSavePathProvider({});
    runTask(widget->exporter()->generateSmartCSV());
    EXPECT_FALSE(line->isVisible());
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = visible<QFileDialog>()) != nullptr; }));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("CSV files (*.csv)")});
    ASSERT_FALSE(dialog->selectedFiles().isEmpty());
    EXPECT_EQ(QFileInfo(dialog->selectedFiles().first()).fileName(), QStringLiteral("Acme Schools_Inventory.csv"));
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return !widget->exporter()->isExporting(); }));
    EXPECT_FALSE(line->isVisible());

    // Choosing a file in it stores the document there.
    runTask(widget->exporter()->generateSmartCSV());
    ASSERT_TRUE(waitUntil([&] { return (dialog = visible<QFileDialog>()) != nullptr; }));
    const QString chosen = scratch.filePath(QStringLiteral("chosen.csv"));
    dialog->setDirectory(scratch.path());
    // Typed into the name field, as a user would (selectFile leaves a focused field alone).
    dialog->findChild<QLineEdit*>()->setText(QStringLiteral("chosen.csv"));
    EXPECT_EQ(dialog->selectedFiles(), QStringList{chosen});
    // QFileDialog's own accept is protected, so it is called through QDialog, where it is public;
    // being virtual, it still runs the file dialog's version.
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(waitUntil([&] { return !widget->exporter()->isExporting(); }));
    EXPECT_EQ(readDocumentText(chosen), widget->exporter()->document()->text);
}

// Confirming the suggested name as it stands saves the file: the suggestion lies in the documents folder
// when there is one, else in the home folder (a fresh account has no documents folder).
TEST_F(ExportWidgetFixture, TheSuggestedFileCanBeSavedWithOrWithoutADocumentsFolder) {
    server.setDevices({device("P1", "SER-P1", "S1")});
    showWidget(orgA);
    // HOME belongs to the whole process, so the guard puts it back however the test ends,
    // including by a failed assertion. Its old value is captured here, before the loop changes it.
    const auto restoreHome = qScopeGuard([saved = qgetenv("HOME")] { qputenv("HOME", saved); });
    for (const bool withDocuments : {false, true}) {
        SCOPED_TRACE(withDocuments ? "with Documents" : "without Documents");
        // A new folder for each pass, so the Documents folder made in the second cannot affect the
        // first.
        const QDir home(makeScratchFolder());
        if (withDocuments) {
            ASSERT_TRUE(home.mkpath(QStringLiteral("Documents")));
        }
        qputenv("HOME", QFile::encodeName(home.path()));
        const QString expected = withDocuments ? home.filePath(QStringLiteral("Documents")) : home.path();

        runTask(widget->exporter()->generateSmartCSV());
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = visible<QFileDialog>()) != nullptr; }));
        ASSERT_EQ(dialog->selectedFiles().size(), 1);
        // Read before the dialog is accepted, and then used to find the file that was written.
        const QString suggested = dialog->selectedFiles().first();
        static_cast<QDialog*>(dialog)->accept();
        ASSERT_TRUE(waitUntil([&] { return !widget->exporter()->isExporting(); }));
        EXPECT_FALSE(widget->findChild<QLabel*>(QStringLiteral("exportStatusLine"))->isVisible());
        // Both sides are resolved to canonical paths, so a scratch folder reached through a
        // symbolic link still compares equal. The canonical path of a missing file is empty, so
        // this has to come after the save.
        EXPECT_EQ(QFileInfo(suggested).canonicalPath(), QFileInfo(expected).canonicalFilePath());
        EXPECT_EQ(readDocumentText(suggested), widget->exporter()->document()->text);
    }
}
