// Writes of ours beside another process that writes the same store, and what the log keeps of a write that fails.
#include "common/Clock.h"
#include "store/AuditTrail.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "store/SyncMetrics.h"
#include "support/TestApp.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSqlDriver>
#include <QSqlQuery>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

const char* const kWriterTest = "StoreWriteContention.WriterChildRole";
const char* const kNonstopWriterTest = "StoreWriteContention.NonstopWriterChildRole";
const char* const kStoreVariable = "PELLORAN_CONTENTION_STORE";
const char* const kOrganizationVariable = "PELLORAN_CONTENTION_ORGANIZATION";
const char* const kNonstopVariable = "PELLORAN_CONTENTION_NONSTOP";

Item makeOrganization(const QString& name) {
    Item it;
    it.id = QUuid::createUuid();
    it.name = name;
    it.type = OrgType::Business;
    it.clientID = QStringLiteral("BUSINESSAPI.%1").arg(name);
    it.teamID = QStringLiteral("TEAM-%1").arg(name);
    it.keyID = QStringLiteral("KEY-%1").arg(name);
    return it;
}

// Says so once each time a write of the writer finds the store's write lock taken, then waits for it as the
// connection's own busy time-out would.
int announceWait(void*, int calls) {
    if (calls == 0) {
        std::printf("writer: waiting\n");
        std::fflush(stdout);
    }
    // Only against a hang: the parent lets go of the lock as soon as it has read the line above.
    if (calls > 600'000)
        return 0;
    sqlite3_sleep(1);
    return 1;
}

} // namespace

// The child's role: another running copy of the app. For each line "go" it reads, it records a lookup in its own
// organization's metrics (a read, then a write, as every metrics writer does) and says whether that was saved.
TEST(StoreWriteContention, WriterChildRole) {
    const QString path = qEnvironmentVariable(kStoreVariable);
    if (path.isEmpty())
        GTEST_SKIP() << "Runs only as the child of StoreWriteContention.AnotherProcessWritingNeverFailsOurWrites.";
    const QUuid organization(qEnvironmentVariable(kOrganizationVariable));
    auto store = Store::openFile(path);
    ASSERT_TRUE(store);
    const QVariant handle = store->database().driver()->handle();
    ASSERT_STREQ(handle.typeName(), "sqlite3*");
    sqlite3_busy_handler(*static_cast<sqlite3* const*>(handle.constData()), announceWait, nullptr);
    ManualClock clock;
    std::printf("writer: ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line) && line == "go";) {
        const bool saved = updateMetrics(*store, clock, organization, kRecordLookupBatch,
                                         [](OrganizationSyncMetrics& m) { m.lookupCount += 1; });
        std::printf(saved ? "writer: wrote\n" : "writer: failed\n");
        std::fflush(stdout);
    }
}

namespace {

// The writer's next word ("ready", "waiting", "wrote" or "failed"); the test program's own lines are passed over.
QByteArray nextWord(QProcess& writer) {
    for (;;) {
        while (writer.canReadLine()) {
            const QByteArray line = writer.readLine().trimmed();
            if (line.startsWith("writer: "))
                return line.mid(8);
        }
        // Only against a hang.
        if (!writer.waitForReadyRead(120'000))
            return writer.state() == QProcess::Running ? QByteArray("(silent)") : QByteArray("(gone)");
    }
}

} // namespace

// Another copy of the app writes the store while ours runs transactions that read and then write: the other
// writes once between our read and our write, every time. Ours hold the write lock from their start, so the other
// write waits its turn (and is saved after ours) instead of making ours fail.
TEST(StoreWriteContention, AnotherProcessWritingNeverFailsOurWrites) {
    TestApp<> app;
    const QString path = QDir(app.folder).filePath(QStringLiteral("default.store"));
    auto store = Store::openFile(path);
    ASSERT_TRUE(store);
    const Item ours = makeOrganization(QStringLiteral("Ours"));
    const Item theirs = makeOrganization(QStringLiteral("Theirs"));
    ASSERT_TRUE(store->insertItem(ours) && store->insertItem(theirs));

    QProcess writer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kStoreVariable), path);
    env.insert(QString::fromLatin1(kOrganizationVariable), theirs.id.toString());
    writer.setProcessEnvironment(env);
    writer.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=%1").arg(QLatin1String(kWriterTest))});
    ASSERT_TRUE(writer.waitForStarted(120'000));
    ASSERT_EQ(nextWord(writer), "ready") << writer.readAllStandardError().toStdString();

    constexpr int kRuns = 200;
    int theirsWritten = 0;
    int theirsFailed = 0;
    int theirsWaited = 0;
    QByteArray said;
    // Between our read and our write: the other copy writes, or waits for the lock if we hold it.
    const auto otherWrites = [&] {
        writer.write("go\n");
        said = nextWord(writer);
        if (said == "waiting")
            ++theirsWaited;
    };
    const auto otherFinishes = [&] {
        if (said == "waiting")
            said = nextWord(writer);
        theirsWritten += said == "wrote";
        theirsFailed += said != "wrote";
    };

    const struct {
        const char* label;
        std::function<bool()> write;
    } cases[] = {
        {"a metrics update",
         [&] {
             return updateMetrics(*store, app.clock, ours.id, kRecordLookupBatch, [&](OrganizationSyncMetrics& m) {
                 m.lookupCount += 1;
                 otherWrites();
             });
         }},
        {"an audit event written after a read of the trail",
         [&] {
             return store->transact(QStringLiteral("readThenWrite"), [&] {
                 if (!store->auditEventCount())
                     return false;
                 otherWrites();
                 return writeAuditEvent(*store, app.settings, app.clock,
                                        makeAuditEvent(ours.id, ours.name, QStringLiteral("contentionTest"),
                                                       QStringLiteral("info"), QStringLiteral("Written.")));
             });
         }},
    };
    int theirTotal = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        theirsWritten = theirsFailed = theirsWaited = 0;
        int oursFailed = 0;
        for (int i = 0; i < kRuns; ++i) {
            oursFailed += !c.write();
            otherFinishes();
        }
        theirTotal += kRuns;
        std::cout << c.label << ": " << oursFailed << " of " << kRuns << " of ours failed; the other writer waited "
                  << theirsWaited << " times and failed " << theirsFailed << " times" << std::endl;
        EXPECT_EQ(oursFailed, 0);
        EXPECT_EQ(theirsWritten, kRuns);
        EXPECT_EQ(theirsFailed, 0);
        EXPECT_EQ(theirsWaited, kRuns);
        bool read = false;
        const std::optional<OrganizationSyncMetrics> theirMetrics = store->metricsFor(theirs.id, &read);
        ASSERT_TRUE(read && theirMetrics);
        EXPECT_EQ(theirMetrics->lookupCount, theirTotal);
    }
    bool read = false;
    EXPECT_EQ(store->metricsFor(ours.id, &read).value_or(OrganizationSyncMetrics()).lookupCount, kRuns);
    EXPECT_EQ(store->auditEventCount().value_or(0), kRuns);

    writer.closeWriteChannel();
    ASSERT_TRUE(writer.waitForFinished(120'000));
    EXPECT_EQ(writer.exitCode(), 0) << writer.readAll().toStdString();
}

// The child's role: another program that writes the store one transaction after another, without a pause, waiting
// for the lock as SQLite's own busy time-out does, until the parent leaves a stop file beside the store.
TEST(StoreWriteContention, NonstopWriterChildRole) {
    const QString path = qEnvironmentVariable(kStoreVariable);
    if (path.isEmpty() || !qEnvironmentVariableIsSet(kNonstopVariable))
        GTEST_SKIP() << "Runs only as the child of StoreWriteContention.OursBesideAProgramThatWritesNonstopAllSucceed.";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const auto run = [db](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
    const QString stop = path + QStringLiteral(".stop");
    const pid_t parent = ::getppid();
    int written = 0;
    int failed = 0;
    while (!QFile::exists(stop) && ::getppid() == parent) {
        if (run("BEGIN IMMEDIATE") &&
            run("INSERT INTO SyncAuditEvent (occurredAt, organizationID, organizationName, eventKind, severity, "
                "message, details) VALUES (1, NULL, 'Global', 'otherProgram', 'info', 'Written.', '')") &&
            run("COMMIT")) {
            if (++written == 1) {
                std::printf("writer: writing\n");
                std::fflush(stdout);
            }
        } else {
            run("ROLLBACK");
            ++failed;
        }
    }
    sqlite3_close(db);
    std::printf("writer: wrote %d, failed %d\n", written, failed);
    std::fflush(stdout);
}

// Beside a program that writes without a pause, ours wait their turn and get it: SQLite's own wait looks for the lock
// ever more rarely, and a writer that takes the lock again at once would hold it at nearly every look.
TEST(StoreWriteContention, OursBesideAProgramThatWritesNonstopAllSucceed) {
    TestApp<> app;
    const QString path = QDir(app.folder).filePath(QStringLiteral("default.store"));
    auto store = Store::openFile(path);
    ASSERT_TRUE(store);
    const Item ours = makeOrganization(QStringLiteral("Ours"));
    ASSERT_TRUE(store->insertItem(ours));

    QProcess writer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kStoreVariable), path);
    env.insert(QString::fromLatin1(kNonstopVariable), QStringLiteral("1"));
    writer.setProcessEnvironment(env);
    writer.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=%1").arg(QLatin1String(kNonstopWriterTest))});
    ASSERT_TRUE(writer.waitForStarted(120'000));
    ASSERT_EQ(nextWord(writer), "writing") << writer.readAllStandardError().toStdString();

    constexpr int kRuns = 200;
    int oursFailed = 0;
    for (int i = 0; i < kRuns; ++i)
        oursFailed += !updateMetrics(*store, app.clock, ours.id, kRecordLookupBatch,
                                     [](OrganizationSyncMetrics& m) { m.lookupCount += 1; });
    const bool stillWriting = writer.state() == QProcess::Running;
    QFile stop(path + QStringLiteral(".stop"));
    ASSERT_TRUE(stop.open(QIODevice::WriteOnly));
    stop.close();
    const QByteArray theirs = nextWord(writer);
    ASSERT_TRUE(writer.waitForFinished(120'000));
    std::cout << "beside a program that writes nonstop: " << oursFailed << " of " << kRuns
              << " of ours failed; the program " << theirs.toStdString() << std::endl;
    EXPECT_TRUE(stillWriting);
    EXPECT_EQ(oursFailed, 0);
    bool read = false;
    EXPECT_EQ(store->metricsFor(ours.id, &read).value_or(OrganizationSyncMetrics()).lookupCount, kRuns);
    EXPECT_TRUE(theirs.startsWith("wrote ") && theirs.endsWith(", failed 0")) << theirs.toStdString();
}

// A transaction that could not take the write lock in time has failed as a whole: when the lock comes free
// meanwhile, its writes do not go through one by one, each on its own, while it reports that nothing was saved.
TEST(StoreWriteContention, ATransactionThatCouldNotBeginWritesNothing) {
    TestApp<> app;
    const QString path = QDir(app.folder).filePath(QStringLiteral("default.store"));
    auto store = Store::openFile(path);
    ASSERT_TRUE(store);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The other writer holds the lock for longer than ours waits: here, ours does not wait at all.
    const QVariant handle = store->database().driver()->handle();
    sqlite3_busy_timeout(*static_cast<sqlite3* const*>(handle.constData()), 0);

    const Item org = makeOrganization(QStringLiteral("Acme"));
    const GlobalDeviceIndexEntry row{0,  org.id, org.name, "Business", "DEVICE-1", "SERIAL-1", "iPad",
                                     "", "",     "",       "-",        {},         {}};
    const bool committed = store->transact(QStringLiteral("addOrganization"), [&] {
        EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        const bool itemWritten = store->insertItem(org);
        return store->upsertIndexEntries({row}) && itemWritten;
    });
    sqlite3_close(other);
    EXPECT_FALSE(committed);
    EXPECT_FALSE(store->organizationExists(org.id));
    EXPECT_EQ(store->indexEntries().value_or(QList<GlobalDeviceIndexEntry>()).size(), 0);
    // The store is not left inside a transaction.
    EXPECT_TRUE(store->transact(QStringLiteral("addOrganization"), [&] { return store->insertItem(org); }));
    EXPECT_TRUE(store->organizationExists(org.id));
}

namespace {
QStringList g_logged;
void captureLog(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (qstrcmp(context.category, "org.pelloran.Pelloran.data") == 0)
        g_logged.append(message);
}
// The test main silences the app's categories; these tests read what the data category writes.
void enableDataCategory(QLoggingCategory* category) {
    const bool data = qstrcmp(category->categoryName(), "org.pelloran.Pelloran.data") == 0;
    for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
        category->setEnabled(type, data);
}
} // namespace

// A write that fails all the same (here the store refuses the row) leaves a line that says what was lost: the
// event's kind, organization and message, or the organization and what the metrics write would have added. Never
// the event's details, which may quote an answer of the API.
TEST(StoreWriteContention, AWriteThatFailsIsLoggedWithWhatWasLost) {
    TestApp<> app;
    const Item org = makeOrganization(QStringLiteral("Acme"));
    ASSERT_TRUE(app.store->insertItem(org));
    const QString id = org.id.toString(QUuid::WithoutBraces);
    const struct {
        const char* label;
        const char* table;
        std::function<bool()> write;
        QStringList said;
    } cases[] = {
        {"an audit event",
         "SyncAuditEvent",
         [&] {
             return writeAuditEvent(*app.store, app.settings, app.clock,
                                    makeAuditEvent(org.id, org.name, QStringLiteral("dashboardSyncFailed"),
                                                   QStringLiteral("error"), QStringLiteral("Dashboard sync failed."),
                                                   QStringLiteral("DETAIL-FROM-THE-API")));
         },
         {QStringLiteral("dashboardSyncFailed"), QStringLiteral("Acme (%1)").arg(id),
          QStringLiteral("Dashboard sync failed.")}},
        {"a lookup batch",
         "OrganizationSyncMetrics",
         [&] {
             return updateMetrics(*app.store, app.clock, org.id, kRecordLookupBatch, [](OrganizationSyncMetrics& m) {
                 m.lookupCount += 3;
                 m.lookupSuccessCount += 2;
                 m.lookupFailedCount += 1;
             });
         },
         {QStringLiteral("recordLookupBatch"), id, QStringLiteral("lookupCount +3"),
          QStringLiteral("lookupSuccessCount +2"), QStringLiteral("lookupFailedCount +1")}},
        {"a sync run",
         "OrganizationSyncMetrics",
         [&] {
             return updateMetrics(*app.store, app.clock, org.id, kRecordSyncRun, [&](OrganizationSyncMetrics& m) {
                 m.lastRunAt = app.clock.now();
                 m.lastRunDurationSeconds = 2.5;
                 m.lastRunSucceeded = true;
             });
         },
         {QStringLiteral("recordSyncRun"), id, app.clock.now().toUTC().toString(Qt::ISODateWithMs),
          QStringLiteral("2.5 s, succeeded")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QSqlQuery refuse(app.store->database());
        ASSERT_TRUE(refuse.exec(QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.%1 "
                                               "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                    .arg(QLatin1String(c.table))));
        const QLoggingCategory::CategoryFilter previousFilter = QLoggingCategory::installFilter(enableDataCategory);
        g_logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureLog);
        const bool saved = c.write();
        qInstallMessageHandler(previous);
        QLoggingCategory::installFilter(previousFilter);
        ASSERT_TRUE(refuse.exec(QStringLiteral("DROP TRIGGER temp.refuse")));

        EXPECT_FALSE(saved);
        const QStringList lost = g_logged.filter(QStringLiteral(" not saved"));
        ASSERT_EQ(lost.size(), 1) << g_logged.join(QLatin1Char('\n')).toStdString();
        for (const QString& part : c.said)
            EXPECT_TRUE(lost.first().contains(part)) << qPrintable(lost.first()) << "\nlacks: " << qPrintable(part);
        for (const QString& line : std::as_const(g_logged))
            EXPECT_FALSE(line.contains(QStringLiteral("DETAIL-FROM-THE-API"))) << qPrintable(line);
    }
}
