#include "store/Store.h"
#include "common/Clock.h"
#include "store/AuditTrail.h"
#include "store/Settings.h"
#include "store/StoreOpenCheck.h"
#include "store/SyncMetrics.h"
#include "support/TestApp.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QDateTime ms(qint64 v) {
    return QDateTime::fromMSecsSinceEpoch(v, Qt::UTC);
}

Item makeItem(const QString& name, OrgType type = OrgType::Business) {
    Item it;
    it.id = QUuid::createUuid();
    it.name = name;
    it.type = type;
    it.clientID = QStringLiteral("BUSINESSAPI.%1").arg(name);
    it.teamID = QStringLiteral("TEAM-%1").arg(name);
    it.keyID = QStringLiteral("KEY-%1").arg(name);
    it.addedDate = ms(1'700'000'000'123);
    return it;
}

// A connection of another program's, through SQLite itself.
struct Connection {
    sqlite3* db = nullptr;
    explicit Connection(const QString& path) {
        EXPECT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    }
    ~Connection() { close(); }
    void exec(const QByteArray& sql) {
        ASSERT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sql.constData() << ": " << sqlite3_errmsg(db);
    }
    void close() {
        sqlite3_close(db);
        db = nullptr;
    }
};

// Makes a moment happen on every look of the store check while it lives.
struct LookHook {
    explicit LookHook(std::function<void(int look)> hook) { StoreOpenCheck::setLookHook(std::move(hook)); }
    ~LookHook() { StoreOpenCheck::setLookHook({}); }
};

// TestApp's scratch folder and clock, with the store as a file in that folder.
class StoreTest : public ::testing::Test, public TestApp<> {
protected:
    StoreTest() { store = Store::openFile(path); }
    QString path = QDir(folder).filePath(QStringLiteral("default.store"));
};

TEST_F(StoreTest, EveryRecordTypeRoundTripsThroughTheFile) {
    ASSERT_TRUE(store);
    Item org = makeItem(QStringLiteral("Acme"), OrgType::School);
    org.privateKeyPEM = QStringLiteral("legacy");
    ASSERT_TRUE(store->insertItem(org));

    DeviceDMSCacheEntry withServer{0,         org.id, "D1", "SER1", QString("S1"), "Main MDM", ms(1'700'000'000'001),
                                   "mapping", false};
    DeviceDMSCacheEntry withoutServer{
        0, org.id, "D2", "SER2", std::nullopt, "Other", ms(1'700'000'000'999), "liveLookup", true};
    ASSERT_TRUE(store->upsertDmsCacheEntry(withServer));
    ASSERT_TRUE(store->upsertDmsCacheEntry(withoutServer));

    GlobalDeviceIndexEntry row{0,
                               org.id,
                               "Acme",
                               "School",
                               "D1",
                               "SER1",
                               "iPad",
                               "3569",
                               "ORD-1",
                               "ASSIGNED",
                               "-",
                               ms(1'700'000'000'002),
                               ms(1'700'000'000'003)};
    ASSERT_TRUE(store->upsertIndexEntry(row));

    OrganizationSyncMetrics withRun = OrganizationSyncMetrics::create(org.id, ms(1'700'000'000'004));
    withRun.lastRunAt = ms(1'700'000'000'005);
    withRun.lastRunDurationSeconds = 1.25;
    withRun.lastRunSucceeded = true;
    withRun.rateLimit429Count = 1;
    withRun.lookupCount = 2;
    withRun.lookupSuccessCount = 3;
    withRun.lookupUnavailableCount = 4;
    withRun.lookupFailedCount = 5;
    ASSERT_TRUE(store->upsertMetrics(withRun));
    Item other = makeItem(QStringLiteral("Beta"));
    ASSERT_TRUE(store->insertItem(other));
    OrganizationSyncMetrics noRun = OrganizationSyncMetrics::create(other.id, ms(1'700'000'000'006));
    ASSERT_TRUE(store->upsertMetrics(noRun));

    SyncAuditEvent orgEvent = makeAuditEvent(org.id, "Acme", "dashboardSyncStarted", "info", "Dashboard sync started.");
    orgEvent.occurredAt = ms(1'700'000'000'007);
    SyncAuditEvent globalEvent = makeAuditEvent(std::nullopt, "ignored", "autoRefreshRun", "warning", "Run.", "A, B");
    globalEvent.occurredAt = ms(1'700'000'000'008);
    ASSERT_TRUE(store->insertAuditEvent(orgEvent));
    ASSERT_TRUE(store->insertAuditEvent(globalEvent));

    store.reset();
    store = Store::openFile(path);
    ASSERT_TRUE(store);

    EXPECT_EQ(store->item(org.id), org);
    auto cache = store->dmsCacheEntries(org.id);
    ASSERT_TRUE(cache && cache->size() == 2);
    withServer.rowId = (*cache)[0].rowId;
    withoutServer.rowId = (*cache)[1].rowId;
    EXPECT_EQ((*cache)[0], withServer);
    EXPECT_EQ((*cache)[1], withoutServer);

    auto index = store->indexEntries(org.id);
    ASSERT_TRUE(index && index->size() == 1);
    row.rowId = (*index)[0].rowId;
    EXPECT_EQ((*index)[0], row);

    auto metrics = store->metrics();
    ASSERT_TRUE(metrics && metrics->size() == 2);
    withRun.rowId = (*metrics)[0].rowId;
    noRun.rowId = (*metrics)[1].rowId;
    EXPECT_EQ((*metrics)[0], withRun);
    EXPECT_EQ((*metrics)[1], noRun);
    EXPECT_FALSE((*metrics)[1].lastRunAt.has_value());

    auto events = store->auditEvents();
    ASSERT_TRUE(events && events->size() == 2);
    EXPECT_EQ((*events)[0].organizationName, "Global");
    EXPECT_FALSE((*events)[0].organizationID.has_value());
    EXPECT_EQ((*events)[0].details, "A, B");
    EXPECT_EQ((*events)[0].occurredAt, ms(1'700'000'000'008));
    EXPECT_EQ((*events)[1].organizationID, org.id);
}

TEST_F(StoreTest, StoreOrderSurvivesReopeningAndDuplicatesOfNameAreKept) {
    QList<QUuid> ids;
    for (const char* name : {"Zulu", "alpha", "Mike", "alpha"}) {
        Item it = makeItem(QString::fromLatin1(name));
        ids.append(it.id);
        ASSERT_TRUE(store->insertItem(it));
    }
    store.reset();
    store = Store::openFile(path);
    auto items = store->items();
    ASSERT_TRUE(items);
    QList<QUuid> reread;
    for (const Item& it : *items)
        reread.append(it.id);
    EXPECT_EQ(reread, ids);
}

TEST_F(StoreTest, LogicalKeysAreUpsertedAndWritesForDeletedOrganizationsAreDropped) {
    Item org = makeItem(QStringLiteral("Acme"));
    ASSERT_TRUE(store->insertItem(org));
    DeviceDMSCacheEntry e{0, org.id, "D1", "SER1", QString("S1"), "First", ms(1), "mapping", false};
    ASSERT_TRUE(store->upsertDmsCacheEntry(e));
    e.assignedServerName = "Second";
    ASSERT_TRUE(store->upsertDmsCacheEntry(e));
    auto cache = store->dmsCacheEntries(org.id);
    ASSERT_EQ(cache->size(), 1);
    EXPECT_EQ(cache->first().assignedServerName, "Second");

    ASSERT_TRUE(store->deleteOrganization(org.id));
    EXPECT_TRUE(store->dmsCacheEntries(org.id)->isEmpty());
    // A run that was still in flight writes after the deletion: nothing comes back.
    store->upsertDmsCacheEntry(e);
    store->upsertIndexEntry(
        GlobalDeviceIndexEntry{0, org.id, "Acme", "Business", "D1", "SER1", "", "", "", "", "-", ms(1), ms(1)});
    updateMetrics(*store, clock, org.id, kRecordSyncRun, [](OrganizationSyncMetrics& m) { m.lastRunSucceeded = true; });
    store->insertAuditEvent(makeAuditEvent(org.id, "Acme", "dashboardSyncCompleted", "info", "Done."));
    EXPECT_TRUE(store->dmsCacheEntries(org.id)->isEmpty());
    EXPECT_TRUE(store->indexEntries(org.id)->isEmpty());
    EXPECT_TRUE(store->metrics()->isEmpty());
    EXPECT_TRUE(store->auditEvents()->isEmpty());
}

TEST_F(StoreTest, TransactionRollsBackEverythingWhenOneStepFails) {
    Item org = makeItem(QStringLiteral("Acme"));
    ASSERT_TRUE(store->insertItem(org));
    QSignalSpy changed(store.get(), &Store::changed);
    const bool ok = store->transact("test", [&] {
        store->upsertIndexEntry(
            GlobalDeviceIndexEntry{0, org.id, "Acme", "Business", "D1", "SER1", "", "", "", "", "-", ms(1), ms(1)});
        return store->insertItem(org); // duplicate id: refused by the database
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(store->indexEntries(org.id)->isEmpty());
    EXPECT_EQ(store->items()->size(), 1);

    // Several commits in one turn of the event loop give one change signal.
    store->upsertIndexEntry(
        GlobalDeviceIndexEntry{0, org.id, "Acme", "Business", "D1", "SER1", "", "", "", "", "-", ms(1), ms(1)});
    store->upsertIndexEntry(
        GlobalDeviceIndexEntry{0, org.id, "Acme", "Business", "D2", "SER2", "", "", "", "", "-", ms(1), ms(1)});
    processEvents();
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(StoreTest, AFailedBatchWriteRollsBackItsWholeTransactionAndLeavesTheStoreUsable) {
    Item org = makeItem("Acme");
    ASSERT_TRUE(store->insertItem(org));
    QList<GlobalDeviceIndexEntry> rows;
    for (int i = 0; i < 120; ++i) // three statements of the batch
        rows.append({0, org.id, "Acme", "Business", QString("D%1").arg(i), QString("S%1").arg(i), "", "", "", "", "-",
                     ms(1), ms(1)});
    {
        QSqlQuery q(store->database());
        ASSERT_TRUE(q.exec("CREATE TEMP TRIGGER refuseD100 BEFORE INSERT ON GlobalDeviceIndexEntry "
                           "WHEN NEW.deviceAPIID = 'D100' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    const bool ok = store->transact("test", [&] {
        store->upsertDmsCacheEntry(
            DeviceDMSCacheEntry{0, org.id, "D1", "S1", std::nullopt, "MDM", ms(1), "mapping", false});
        return store->upsertIndexEntries(rows);
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(store->indexEntries(org.id)->isEmpty());
    EXPECT_TRUE(store->dmsCacheEntries(org.id)->isEmpty());

    rows.removeAt(100);
    EXPECT_TRUE(store->upsertIndexEntries(rows));
    EXPECT_EQ(store->indexEntries(org.id)->size(), 119);
}

TEST_F(StoreTest, AnOrganizationOfUnknownTypeIsSkippedAndHidesNoOther) {
    const Item a = makeItem("Alpha");
    const Item odd = makeItem("Odd");
    const Item c = makeItem("Charlie", OrgType::School);
    for (const Item& it : {a, odd, c})
        ASSERT_TRUE(store->insertItem(it));
    QSqlQuery q(store->database());
    // The schema refuses such a row; only a file changed by hand (or by another program) can hold one.
    EXPECT_FALSE(q.exec("UPDATE Item SET type = 'Enterprise' WHERE name = 'Odd'"));
    ASSERT_TRUE(q.exec("PRAGMA ignore_check_constraints = ON"));
    ASSERT_TRUE(q.exec("UPDATE Item SET type = 'Enterprise' WHERE name = 'Odd'"));
    ASSERT_TRUE(q.exec("PRAGMA ignore_check_constraints = OFF"));

    EXPECT_EQ(store->items(), (QList<Item>{a, c}));
    EXPECT_EQ(store->item(odd.id), std::nullopt);
    // An organization added afterwards is listed too.
    const Item d = makeItem("Delta");
    ASSERT_TRUE(store->insertItem(d));
    EXPECT_EQ(store->items(), (QList<Item>{a, c, d}));
}

TEST(StoreFile, GarbageAndFutureVersionFilesAreRefused) {
    const QString folder = makeScratchFolder();
    const QString garbage = QDir(folder).filePath("garbage.store");
    QFile f(garbage);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, '\x5a'));
    f.close();
    QString error;
    EXPECT_EQ(Store::openFile(garbage, &error), nullptr);
    EXPECT_FALSE(error.isEmpty());

    const QString future = QDir(folder).filePath("future.store");
    {
        auto s = Store::openFile(future);
        ASSERT_TRUE(s);
        QSqlQuery q(s->database());
        ASSERT_TRUE(q.exec("UPDATE Meta SET value = '2.0.0' WHERE key = 'schemaVersion'"));
    }
    error.clear();
    EXPECT_EQ(Store::openFile(future, &error), nullptr);
    EXPECT_TRUE(error.contains("2.0.0")) << error.toStdString();
}

// Another program's database must come out of a refused open exactly as it went in: no switch to the
// write-ahead log, no companion files left behind.
TEST(StoreFile, AForeignDatabaseIsRefusedUnchanged) {
    const QString folder = makeScratchFolder();
    const QString path = QDir(folder).filePath("default.store");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("CREATE TABLE notes (body TEXT)"));
        ASSERT_TRUE(q.exec("INSERT INTO notes VALUES ('keep me')"));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase("foreign");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();

    QString error;
    EXPECT_EQ(Store::openFile(path, &error), nullptr);
    EXPECT_EQ(error, "the file is not a Pelloran store");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"default.store"});
}

// Storage on which the writer is held up right after it writes the header of a fresh log, as a busy
// machine may hold it up at any moment: SQLite's own file system layer, with a pause added there.
namespace slow_log {
const sqlite3_io_methods* g_logMethods = nullptr;
sqlite3_io_methods g_slowLogMethods;
int (*g_open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*) = nullptr;

int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    const int rc = g_logMethods->xWrite(file, data, amount, offset);
    if (offset == 0 && amount == 32)
        ::usleep(2000);
    return rc;
}

int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    const int rc = g_open(vfs, name, file, flags, outFlags);
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) && file->pMethods) {
        if (!g_logMethods) {
            g_logMethods = file->pMethods;
            g_slowLogMethods = *file->pMethods;
            g_slowLogMethods.xWrite = write;
        }
        if (file->pMethods == g_logMethods)
            file->pMethods = &g_slowLogMethods;
    }
    return rc;
}

void install() {
    static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    g_open = vfs.xOpen;
    vfs.zName = "slow-log";
    vfs.xOpen = open;
    sqlite3_vfs_register(&vfs, 1);
}
} // namespace slow_log

const char* const kWriterTest = "StoreFile.WriterChildRole";
const char* const kWriterVariable = "PELLORAN_STORE_WRITER_FILE";
const char* const kWriterClosesVariable = "PELLORAN_STORE_WRITER_CLOSES";

// One record and its index rows through a connection of its own, opened for the record and closed after it, as
// a copy of the app that quits right after a change, or another tool, leaves the store.
bool writeRecordAndClose(const QString& path, int n) {
    sqlite3* db = nullptr;
    bool written = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK;
    const QByteArray sql =
        QStringLiteral("PRAGMA busy_timeout = 60000; PRAGMA synchronous = OFF; BEGIN IMMEDIATE; "
                       "INSERT INTO Item VALUES ('%1', 'record-%2', 'Business', '', '', '', '', 1); "
                       "WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < 19) "
                       "INSERT INTO GlobalDeviceIndexEntry SELECT '%1', 'record-%2', 'Business', "
                       "'DEVICE-%2-' || i, 'SERIAL-%2-' || i, 'iPad', '', '', '', '-', 1, 1 FROM d; "
                       "COMMIT")
            .arg(QUuid::createUuid().toString(QUuid::WithoutBraces))
            .arg(n)
            .toUtf8();
    written = written && sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!written)
        std::printf("failed %s\n", sqlite3_errmsg(db));
    return sqlite3_close(db) == SQLITE_OK && written;
}

// The child's role: another running copy of the app that writes one record at a time and, after each, empties
// the log or closes the store, until the parent leaves a stop file beside the store (or goes away).
TEST(StoreFile, WriterChildRole) {
    const QString path = qEnvironmentVariable(kWriterVariable);
    if (path.isEmpty())
        GTEST_SKIP() << "Runs only as the child of StoreFile.AStoreAnotherProcessWritesIsNeverRefused.";
    const bool closes = qEnvironmentVariableIsSet(kWriterClosesVariable);
    slow_log::install();
    auto store = closes ? nullptr : Store::openFile(path);
    ASSERT_TRUE(store || closes);
    const pid_t parent = ::getppid();
    const QString stop = path + QStringLiteral(".stop");
    for (int n = 1; !QFile::exists(stop) && ::getppid() == parent; ++n) {
        if (closes) {
            ASSERT_TRUE(writeRecordAndClose(path, n));
        } else {
            const Item item = makeItem(QStringLiteral("record-%1").arg(n));
            QList<GlobalDeviceIndexEntry> rows;
            for (int i = 0; i < 20; ++i)
                rows.append({0, item.id, item.name, "Business", QStringLiteral("DEVICE-%1-%2").arg(n).arg(i),
                             QStringLiteral("SERIAL-%1-%2").arg(n).arg(i), "iPad", "", "", "", "-", ms(1), ms(1)});
            ASSERT_TRUE(store->transact(QStringLiteral("record"),
                                        [&] { return store->insertItem(item) && store->upsertIndexEntries(rows); }));
            store->truncateLog();
        }
        if (n == 1) {
            std::printf("writing\n");
            std::fflush(stdout);
        }
    }
}

// A second copy of the app starting while the first writes, and empties its log or closes the store after each
// record, with the store in the data folder or reached through a link: every start opens the store, never
// judging it from a file that the writer is copying pages into, nor from a log and index that the writer
// removes as the check opens them.
TEST(StoreFile, AStoreAnotherProcessWritesIsNeverRefused) {
    const struct {
        const char* label;
        bool closes;
        bool throughLink;
    } cases[] = {
        {"a writer that empties its log after each record", false, false},
        {"a writer that empties its log after each record, through a link", false, true},
        {"a writer that closes the store after each record", true, false},
        {"a writer that closes the store after each record, through a link", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = makeScratchFolder();
        const QString target = QDir(folder).filePath(c.throughLink ? QStringLiteral("elsewhere/pelloran.db")
                                                                   : QStringLiteral("data/default.store"));
        const QString path = QDir(folder).filePath(QStringLiteral("data/default.store"));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        {
            // Large enough that checking it takes a while, as a store of a few organizations does.
            auto store = Store::openFile(target);
            ASSERT_TRUE(store);
            const Item org = makeItem(QStringLiteral("Acme"));
            ASSERT_TRUE(store->insertItem(org));
            QList<GlobalDeviceIndexEntry> rows;
            for (int i = 0; i < 20000; ++i)
                rows.append({0, org.id, org.name, "Business", QStringLiteral("DEVICE-%1").arg(i),
                             QStringLiteral("SERIAL-%1").arg(i), "iPad", "", "", "", "-", ms(1), ms(1)});
            ASSERT_TRUE(store->upsertIndexEntries(rows));
        }
        if (c.throughLink) {
            ASSERT_TRUE(QFile::link(target, path));
        }
        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kWriterVariable), path);
        if (c.closes)
            env.insert(QString::fromLatin1(kWriterClosesVariable), QStringLiteral("1"));
        writer.setProcessEnvironment(env);
        writer.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=%1").arg(QLatin1String(kWriterTest))});
        ASSERT_TRUE(writer.waitForStarted(120'000));
        QByteArray said;
        ASSERT_TRUE(waitUntil([&] {
            said += writer.readAllStandardOutput();
            return said.contains("writing") || writer.state() != QProcess::Running;
        }));
        ASSERT_TRUE(said.contains("writing")) << said.toStdString() << writer.readAllStandardError().toStdString();

        QStringList refusals;
        for (int i = 0; i < 200; ++i) {
            QString error;
            if (!Store::openFile(path, &error))
                refusals.append(error);
        }
        const bool stillWriting = writer.state() == QProcess::Running;
        QFile stop(path + QStringLiteral(".stop"));
        ASSERT_TRUE(stop.open(QIODevice::WriteOnly));
        stop.close();
        ASSERT_TRUE(writer.waitForFinished(120'000));
        said += writer.readAllStandardOutput();
        EXPECT_TRUE(stillWriting) << said.toStdString();
        EXPECT_EQ(writer.exitCode(), 0) << said.toStdString();
        EXPECT_EQ(refusals.size(), 0) << refusals.join(QLatin1Char('\n')).toStdString();
        std::cout << c.label << ": " << refusals.size() << " of 200 starts refused" << std::endl;
        // The log and the index are the target's: none beside the link.
        if (c.throughLink) {
            EXPECT_EQ(QDir(QFileInfo(path).absolutePath())
                          .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                      (QStringList{"default.store", "default.store.stop"}));
        }
    }
}

// A start killed while it checked a private copy of the store leaves the copy's folder behind; a later
// start removes it, never the folder of a start that is checking at that moment.
TEST(StoreFile, CheckFoldersLeftBehindAreRemovedAndOnesInUseAreNot) {
    const QString folder = makeScratchFolder();
    const QString path = QDir(folder).filePath(QStringLiteral("default.store"));
    ASSERT_TRUE(Store::openFile(path));
    const QString leftBehind = QStringLiteral(".default.store-check-Xq81aZ");
    const QString inUse = QStringLiteral(".default.store-check-Pw04nT");
    for (const QString& name : {leftBehind, inUse}) {
        ASSERT_TRUE(QDir(folder).mkdir(name));
        ASSERT_TRUE(QFile::copy(path, QDir(folder).filePath(name + QStringLiteral("/default.store"))));
    }
    const int lock = ::open(QFile::encodeName(QDir(folder).filePath(inUse)).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    ASSERT_TRUE(Store::openFile(path));
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral(".default.store-check-*")},
                                     QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{inUse});
    ::close(lock);
}

// A store reached through a chain of links is the file at its end, its log and index beside that file, and a
// second start beside a running one shares it. A link that leads nowhere, or round in a circle, is refused and
// nothing is made where it points (a disk that is not there at the moment, say).
TEST(StoreFile, AStoreReachedThroughLinksIsTheFileTheyLeadTo) {
    const QDir dir(makeScratchFolder());
    for (const char* name : {"data", "elsewhere", "other"})
        ASSERT_TRUE(dir.mkpath(QString::fromLatin1(name)));
    const auto entries = [&](const char* name) {
        return QDir(dir.filePath(QString::fromLatin1(name)))
            .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const QString target = dir.filePath(QStringLiteral("elsewhere/pelloran.db"));
    const QString middle = dir.filePath(QStringLiteral("other/current.store"));
    const QString path = dir.filePath(QStringLiteral("data/default.store"));
    ASSERT_TRUE(Store::openFile(target));
    ASSERT_TRUE(QFile::link(target, middle));
    ASSERT_TRUE(QFile::link(middle, path));
    // The file alone is of a schema the check refuses, and the change that brings it back sits in the log beside
    // it, where a check that looked beside the link would never find it.
    {
        Connection other(target);
        other.exec("PRAGMA wal_autocheckpoint = 0");
        other.exec("UPDATE Meta SET value = '1.1.0' WHERE key = 'schemaVersion'");
        other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        other.exec("UPDATE Meta SET value = '1.0.0' WHERE key = 'schemaVersion'");
        ASSERT_EQ(sqlite3_db_config(other.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    }
    ASSERT_GT(QFileInfo(target + "-wal").size(), 32);
    {
        QString error;
        auto first = Store::openFile(path, &error);
        ASSERT_TRUE(first) << error.toStdString();
        ASSERT_TRUE(first->insertItem(makeItem(QStringLiteral("Acme"))));
        EXPECT_EQ(entries("elsewhere"), (QStringList{"pelloran.db", "pelloran.db-shm", "pelloran.db-wal"}));
        auto second = Store::openFile(path, &error);
        ASSERT_TRUE(second) << error.toStdString();
        EXPECT_EQ(second->items()->size(), 1);
        EXPECT_EQ(entries("data"), QStringList{"default.store"});
        EXPECT_EQ(entries("other"), QStringList{"current.store"});
    }
    ASSERT_TRUE(Store::openFile(target));
    EXPECT_EQ(Store::openFile(target)->items()->size(), 1);

    ASSERT_TRUE(QFile::remove(target));
    QString error;
    EXPECT_EQ(Store::openFile(path, &error), nullptr);
    EXPECT_TRUE(error.contains(QStringLiteral("is a link to %1, which cannot be reached").arg(middle)))
        << error.toStdString();
    EXPECT_EQ(entries("elsewhere"), QStringList());
    EXPECT_EQ(entries("data"), QStringList{"default.store"});

    ASSERT_TRUE(QFile::remove(middle));
    ASSERT_TRUE(QFile::link(path, middle));
    error.clear();
    EXPECT_EQ(Store::openFile(path, &error), nullptr);
    EXPECT_TRUE(error.contains(QLatin1String("which cannot be reached"))) << error.toStdString();
    EXPECT_EQ(entries("data"), QStringList{"default.store"});
    EXPECT_EQ(entries("other"), QStringList{"current.store"});
}

// A connection that closes the store as the check opens it takes the log and the index with it. The check, which
// only reads, makes neither again: another program's database is refused with nothing beside it but itself.
TEST(StoreFile, TheCheckMakesNoLogWhenAConnectionClosesTheStoreAsItOpens) {
    const QString folder = makeScratchFolder();
    const QString path = QDir(folder).filePath(QStringLiteral("default.store"));
    Connection other(path);
    other.exec("PRAGMA journal_mode = WAL");
    other.exec("CREATE TABLE notes (body TEXT)");
    other.exec("INSERT INTO notes VALUES ('kept')");
    ASSERT_EQ(QDir(folder).entryList(QDir::Files),
              (QStringList{"default.store", "default.store-shm", "default.store-wal"}));
    int looks = 0;
    const LookHook hook([&](int look) {
        looks = look;
        if (look == 1)
            other.close();
    });
    QString error;
    EXPECT_EQ(Store::openFile(path, &error), nullptr);
    EXPECT_EQ(error, "the file is not a Pelloran store");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"default.store"});
    EXPECT_EQ(looks, 2);
}

// A lock another connection holds for a moment fails a look without a change the look could see: the check looks
// again rather than judge the store by that failure.
TEST(StoreFile, AStoreLockedForAMomentIsLookedAtAgainAndOpens) {
    const QString path = QDir(makeScratchFolder()).filePath(QStringLiteral("default.store"));
    ASSERT_TRUE(Store::openFile(path));
    Connection holder(path);
    holder.exec("PRAGMA locking_mode = EXCLUSIVE");
    holder.exec("INSERT INTO Item VALUES ('6c1a6f0e-6d3b-4f8e-9d4e-0a1b2c3d4e5f', 'Acme', 'Business', '', '', '', "
                "'', 1)");
    const LookHook hook([&](int look) {
        if (look == 2)
            holder.close();
    });
    QString error;
    auto store = Store::openFile(path, &error);
    ASSERT_TRUE(store) << error.toStdString();
    EXPECT_EQ(store->items()->size(), 1);
}

// A copy of the app that writes and closes the store after every record can change it under many looks in a row
// on a slow or busy machine (five in a row were seen). Each look spoiled so is made again, nineteen in a row
// included, and the store opens once a look finds it still. The writes here give the store a schema the check
// refuses each time, so only the change under the check keeps it looking.
TEST(StoreFile, AStoreChangedUnderNineteenLooksInARowStillOpens) {
    const QString path = QDir(makeScratchFolder()).filePath(QStringLiteral("default.store"));
    ASSERT_TRUE(Store::openFile(path));
    int looks = 0;
    const LookHook hook([&](int look) {
        looks = look;
        Connection writer(path);
        writer.exec(QStringLiteral("UPDATE Meta SET value = '%1' WHERE key = 'schemaVersion'")
                        .arg(look < 20 ? QStringLiteral("9.0.%1").arg(look) : QStringLiteral("1.0.0"))
                        .toUtf8());
    });
    QString error;
    EXPECT_TRUE(Store::openFile(path, &error)) << error.toStdString();
    EXPECT_EQ(looks, 20);
}

// Serials, IMEIs and the audit trail are the user's alone: the folder is created 0700 and the store
// files 0600, and looser ones left by an earlier version are tightened when the store opens.
TEST(StoreFile, FolderAndFilesAreReadableByTheUserOnly) {
    const QString folder = QDir(makeScratchFolder()).filePath("data/Pelloran");
    const QString path = QDir(folder).filePath("default.store");
    const auto mode = [](const QString& p) {
        struct stat st {};
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const QStringList files{path, path + "-wal", path + "-shm"};
    const auto expectPrivate = [&] {
        EXPECT_EQ(mode(folder), 0700);
        for (const QString& file : files)
            EXPECT_EQ(mode(file), 0600) << file.toStdString();
    };

    auto first = Store::openFile(path);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->insertItem(makeItem("Acme"))); // the log and its index exist while the store is open
    expectPrivate();

    ASSERT_EQ(::chmod(QFile::encodeName(folder), 0755), 0);
    for (const QString& file : files)
        ASSERT_EQ(::chmod(QFile::encodeName(file), 0644), 0);
    auto second = Store::openFile(path);
    ASSERT_TRUE(second);
    expectPrivate();
    EXPECT_EQ(second->items()->size(), 1);
}

// ---- audit trail

TEST(AuditRetention, SettingsAreDefaultedAndClamped) {
    struct Case {
        const char* name;
        std::optional<QVariant> entries;
        std::optional<QVariant> days;
        AuditRetentionPolicy expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt, {5000, 30}},
        {"below range", 20, 0, {100, 1}},
        {"above range", 60000, 400, {50000, 365}},
        {"in range", 250, 7, {250, 7}},
        {"not integers", QString("abc"), QString("1.5"), {5000, 30}},
    };
    for (const Case& c : cases) {
        Settings settings(QDir(makeScratchFolder()).filePath("s.conf"));
        if (c.entries)
            settings.setValue(kAuditRetentionMaxEntriesKey, *c.entries);
        if (c.days)
            settings.setValue(kAuditRetentionMaxAgeDaysKey, *c.days);
        settings.sync();
        EXPECT_EQ(auditRetentionPolicy(settings), c.expected) << c.name;
    }
}

TEST(AuditRetention, IntegersWrittenToTheFileReadBackAsIntegers) {
    const QString file = QDir(makeScratchFolder()).filePath("s.conf");
    {
        Settings s(file);
        s.setValue(kAuditRetentionMaxEntriesKey, 20);
        s.setValue(kAuditRetentionMaxAgeDaysKey, 400);
        s.sync();
    }
    Settings reread(file);
    EXPECT_EQ(auditRetentionPolicy(reread), (AuditRetentionPolicy{100, 365}));
}

class AuditTrailTest : public StoreTest {
protected:
    Settings settings{QDir(makeScratchFolder()).filePath("s.conf")};

    void insertAt(const QDateTime& when, const QString& message) {
        SyncAuditEvent e = makeAuditEvent(std::nullopt, {}, "test", "info", message);
        e.occurredAt = when;
        ASSERT_TRUE(store->insertAuditEvent(e));
    }
    QStringList messages() {
        QStringList out;
        const QList<SyncAuditEvent> events = store->auditEvents().value();
        for (const SyncAuditEvent& e : events)
            out.append(e.message);
        return out;
    }
};

TEST_F(AuditTrailTest, CutoffKeepsTheEventExactlyAtItAndDeletesOlderOnes) {
    const QDateTime cutoff = clock.now().addSecs(-30LL * 86400);
    insertAt(cutoff, "at cutoff");
    insertAt(cutoff.addMSecs(-1), "one ms older");
    insertAt(clock.now().addDays(-400), "ancient");
    ASSERT_TRUE(pruneAuditEvents(*store, {5000, 30}, clock));
    EXPECT_EQ(messages(), QStringList{"at cutoff"});
}

TEST_F(AuditTrailTest, EntryLimitKeepsTheNewestWithTiesByInsertionOrder) {
    for (int i = 0; i < 150; ++i)
        insertAt(clock.now().addSecs(-i), QString::number(i));
    // Two events at the same instant: the later insert counts as newer.
    ASSERT_TRUE(pruneAuditEvents(*store, {100, 30}, clock));
    QStringList expected;
    for (int i = 0; i < 100; ++i)
        expected.append(QString::number(i));
    EXPECT_EQ(messages(), expected);

    store->transact("clear", [&] { return store->pruneAuditEvents(clock.now().addDays(1), 0); });
    insertAt(clock.now(), "first");
    insertAt(clock.now(), "second");
    ASSERT_TRUE(pruneAuditEvents(*store, {1, 30}, clock));
    EXPECT_EQ(messages(), QStringList{"second"});
}

TEST_F(AuditTrailTest, WriterStampsPrunesAndCommitsInOneStep) {
    settings.setValue(kAuditRetentionMaxEntriesKey, 100);
    for (int i = 0; i < 100; ++i)
        insertAt(clock.now().addSecs(-1000 + i), QString::number(i));
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(writeAuditEvent(*store, settings, clock,
                                makeAuditEvent(std::nullopt, {}, "dashboardSyncStarted", "info", "newest")));
    const auto events = *store->auditEvents();
    ASSERT_EQ(events.size(), 100);
    EXPECT_EQ(events.first().message, "newest");
    EXPECT_EQ(events.first().occurredAt, clock.now());
    EXPECT_EQ(events.last().message, "1"); // "0" was the oldest and went
}

// ---- metrics

TEST_F(StoreTest, MetricsAreCreatedByTheFirstWriterAndResetsKeepLastRunFields) {
    Item a = makeItem("A"), b = makeItem("B");
    store->insertItem(a);
    store->insertItem(b);

    ASSERT_TRUE(updateMetrics(*store, clock, a.id, kRecordSyncRun, [&](OrganizationSyncMetrics& m) {
        m.lastRunAt = clock.now();
        m.lastRunDurationSeconds = 2.5;
        m.lastRunSucceeded = true;
    }));
    ASSERT_TRUE(updateMetrics(*store, clock, b.id, kRecordLookupBatch, [](OrganizationSyncMetrics& m) {
        m.lookupCount += 3;
        m.lookupSuccessCount += 2;
        m.rateLimit429Count += 1;
    }));
    bool ok = false;
    OrganizationSyncMetrics ma = *store->metricsFor(a.id, &ok);
    EXPECT_EQ(ma.lookupCount, 0);
    EXPECT_TRUE(ma.lastRunSucceeded);
    OrganizationSyncMetrics mb = *store->metricsFor(b.id, &ok);
    EXPECT_FALSE(mb.lastRunAt.has_value());
    EXPECT_FALSE(mb.lastRunSucceeded);
    EXPECT_EQ(mb.lookupCount, 3);

    Item c = makeItem("C");
    store->insertItem(c);
    EXPECT_TRUE(resetCounters(*store, clock, c.id));
    EXPECT_FALSE(store->metricsFor(c.id, &ok).has_value()) << "a reset creates no row";

    clock.advance(std::chrono::minutes(5));
    ASSERT_TRUE(updateMetrics(*store, clock, a.id, kRecordLookupBatch,
                              [](OrganizationSyncMetrics& m) { m.lookupFailedCount = 7; }));
    ASSERT_TRUE(resetAllCounters(*store, clock));
    const QList<OrganizationSyncMetrics> all = store->metrics().value();
    for (const OrganizationSyncMetrics& m : all) {
        EXPECT_EQ(m.rateLimit429Count + m.lookupCount + m.lookupSuccessCount + m.lookupUnavailableCount +
                      m.lookupFailedCount,
                  0);
        EXPECT_EQ(m.updatedAt, clock.now());
    }
    ma = *store->metricsFor(a.id, &ok);
    EXPECT_EQ(ma.lastRunDurationSeconds, 2.5);
    EXPECT_TRUE(ma.lastRunSucceeded);
    EXPECT_EQ(ma.lastRunAt, clock.now().addSecs(-300));
}

} // namespace
