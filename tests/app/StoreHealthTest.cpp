#include "app/PelloranApp.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/TestSupport.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/main/MainWindow.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kTableTest = "StoreHealth.EachStoreOpensSoundOrTakesTheDatabaseErrorPathUntouched";
const char* const kHolderTest = "StoreHealth.HolderChildRole";
const char* const kHolderVariable = "PELLORAN_STORE_HOLDER_FILE";
const char* const kHolderModeVariable = "PELLORAN_STORE_HOLDER_MODE";

Item organization(const QString& name) {
    Item it;
    it.id = QUuid::createUuid();
    it.name = name;
    it.clientID = QStringLiteral("client-") + name;
    it.addedDate = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    return it;
}

// A store as a real installation leaves it: three organizations and enough index rows for many pages.
void writeHealthyStore(const QString& path) {
    auto store = Store::openFile(path);
    ASSERT_TRUE(store);
    for (const char* name : {"Alpha", "Bravo", "Charlie"})
        ASSERT_TRUE(store->insertItem(organization(QString::fromLatin1(name))));
    const QUuid org = store->items()->first().id;
    QList<GlobalDeviceIndexEntry> rows;
    for (int i = 0; i < 1500; ++i) {
        GlobalDeviceIndexEntry e;
        e.organizationID = org;
        e.organizationName = QStringLiteral("Alpha");
        e.deviceAPIID = QStringLiteral("DEVICE-%1").arg(i);
        e.serialNumber = QStringLiteral("SERIAL-%1").arg(i, 8, 10, QLatin1Char('0'));
        e.model = QStringLiteral("iPad Pro 11-inch (4th generation)");
        rows.append(e);
    }
    ASSERT_TRUE(store->upsertIndexEntries(rows));
}

// Overwrites three pages in the middle of the file, where neither the header nor the schema lies.
void corruptMiddlePages(const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const qint64 pages = f.size() / 4096;
    ASSERT_GT(pages, 20);
    f.seek((pages / 2) * 4096);
    f.write(QByteArray(3 * 4096, '\xa5'));
}

// Runs statements on the file through a connection of its own, the way another tool would.
void runSql(const QString& path, const QStringList& statements) {
    const QString name = QStringLiteral("test-editor");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const QString& sql : statements)
            ASSERT_TRUE(q.exec(sql)) << sql.toStdString();
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// A connection of another program's, through SQLite itself.
struct RawDb {
    sqlite3* db = nullptr;
    explicit RawDb(const QString& path) {
        EXPECT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    }
    ~RawDb() { sqlite3_close(db); }
    void exec(const char* sql) {
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db);
    }
};

// Another program's database in rollback mode, left by a writer that stopped in the middle of a change:
// the change is half in the file and its undo sits in a hot journal beside it.
void writeForeignFileWithHotJournal(const QString& path) {
    const QString source = QDir(makeScratchFolder()).filePath(QStringLiteral("foreign.db"));
    {
        RawDb w(source);
        w.exec("PRAGMA journal_mode = DELETE");
        w.exec("CREATE TABLE notes (body BLOB)");
        w.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
               "INSERT INTO notes SELECT randomblob(200) FROM n");
        // A tiny cache makes the change spill into the file before it commits.
        w.exec("PRAGMA cache_size = 2");
        w.exec("BEGIN");
        w.exec("UPDATE notes SET body = randomblob(300)");
        ASSERT_TRUE(QFile::exists(source + "-journal"));
        // The files as a stopped writer leaves them: nobody holds their locks.
        ASSERT_TRUE(QFile::copy(source, path));
        ASSERT_TRUE(QFile::copy(source + "-journal", path + "-journal"));
        w.exec("ROLLBACK");
    }
}

// A database in log mode whose last connection went away without merging its log.
void leaveLogUnmerged(const QString& path, const std::function<void(RawDb&)>& change) {
    RawDb w(path);
    w.exec("PRAGMA journal_mode = WAL");
    w.exec("PRAGMA wal_autocheckpoint = 0");
    change(w);
    ASSERT_EQ(sqlite3_db_config(w.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
}

// A store in log mode with changes in its log and no index beside it: what a backup that leaves the index
// out brings back (`checkpointed` false: the changes are in the log alone), or what a closing connection
// leaves when it dies after removing the index and before removing the log it had already copied into the
// file (`checkpointed` true).
void leaveLogWithoutIndex(const QString& path, bool checkpointed, const std::function<void(RawDb&)>& change) {
    leaveLogUnmerged(path, [&](RawDb& w) {
        change(w);
        if (checkpointed)
            w.exec("PRAGMA wal_checkpoint(PASSIVE)");
    });
    ASSERT_GT(QFileInfo(path + "-wal").size(), 32);
    ASSERT_TRUE(QFile::remove(path + "-shm"));
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
}

// The files of a database in log mode as a writer leaves them when it dies right after writing the header of
// a fresh log, before the frames of `change`: the log holds its 32-byte header and no frame, the index still
// describes the emptied log before it, and every committed change is in the file itself.
void leaveFreshLogHeader(const QString& path, const char* change) {
    QByteArray file;
    QByteArray index;
    QByteArray header;
    {
        RawDb w(path);
        w.exec("PRAGMA journal_mode = WAL");
        w.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        file = readAll(path);
        index = readAll(path + "-shm");
        ASSERT_FALSE(index.isEmpty());
        ASSERT_EQ(QFileInfo(path + "-wal").size(), 0);
        w.exec(change);
        header = readAll(path + "-wal").left(32);
        ASSERT_EQ(header.size(), 32);
    }
    writeAll(path, file);
    writeAll(path + "-shm", index);
    writeAll(path + "-wal", header);
}

// Whether a process other than this one finds a lock on some byte of the file. Asked from a child, so that
// opening and closing the file drops none of this process's own locks.
bool lockedForOtherProcesses(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(native.constData(), O_RDONLY);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every entry of the folder as it stands: a file by its content and mode, a link by where it leads.
QMap<QString, QByteArray> snapshot(const QString& folder) {
    QMap<QString, QByteArray> entries;
    for (const QFileInfo& info :
         QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (info.isSymLink()) {
            entries.insert(info.fileName(), "link to " + QFile::encodeName(info.symLinkTarget()));
            continue;
        }
        struct stat st {};
        ::stat(QFile::encodeName(info.filePath()).constData(), &st);
        QFile f(info.filePath());
        const QByteArray content = info.isFile() && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("folder");
        entries.insert(info.fileName(), QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex() + ' ' +
                                            QByteArray::number(st.st_mode & 07777, 8));
    }
    return entries;
}

QStringList names(Store& store) {
    QStringList out;
    for (const Item& it : store.items().value_or(QList<Item>{}))
        out.append(it.name);
    return out;
}

// Damaged, read-only and odd stores: each either opens sound (listing every readable organization) or
// takes the "Database Error" path on the in-memory store, leaving the store file exactly as it was.
// The read-only cases mean nothing to root, which writes through any mode; as root they are skipped here
// and run as "nobody" by the next test.
TEST(StoreHealth, EachStoreOpensSoundOrTakesTheDatabaseErrorPathUntouched) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* label;
        bool needsNonRoot;
        std::function<void(const QString& folder, const QString& path)> prepare;
        bool opens;
        QStringList listed; // when it opens
        // When it does not: only a store judged by what it holds is offered for reset.
        Store::OpenFailure failure = Store::OpenFailure::Refused;
    } cases[] = {
        {"read-only file",
         true,
         [](const QString&, const QString& path) { ::chmod(QFile::encodeName(path), 0444); },
         false,
         {},
         Store::OpenFailure::Unavailable},
        {"read-only folder",
         true,
         [](const QString& folder, const QString&) { ::chmod(QFile::encodeName(folder), 0555); },
         false,
         {},
         Store::OpenFailure::Unavailable},
        {"corrupt middle pages",
         false,
         [](const QString&, const QString& path) { corruptMiddlePages(path); },
         false,
         {}},
        {"missing table",
         false,
         [](const QString&, const QString& path) { runSql(path, {QStringLiteral("DROP TABLE SyncAuditEvent")}); },
         false,
         {}},
        {"unknown type row",
         false,
         [](const QString&, const QString& path) {
             runSql(path, {QStringLiteral("PRAGMA ignore_check_constraints = ON"),
                           QStringLiteral("UPDATE Item SET type = 'Government' WHERE name = 'Bravo'")});
         },
         true,
         {"Alpha", "Charlie"}},
        {"newer schema",
         false,
         [](const QString&, const QString& path) {
             runSql(path, {QStringLiteral("UPDATE Meta SET value = '1.1.0' WHERE key = 'schemaVersion'")});
         },
         false,
         {}},
        {"a writer died right after the header of a fresh log",
         false,
         [](const QString&, const QString& path) {
             leaveFreshLogHeader(path, "UPDATE Item SET name = 'Lost' WHERE name = 'Bravo'");
         },
         true,
         {"Alpha", "Bravo", "Charlie"}},
        {"a writer died while opening, its log created and its index not yet",
         false,
         [](const QString&, const QString& path) { writeAll(path + "-wal", {}); },
         true,
         {"Alpha", "Bravo", "Charlie"}},
        {"a backup without the index, changes in the log alone",
         false,
         [](const QString&, const QString& path) {
             leaveLogWithoutIndex(path, false, [](RawDb& w) {
                 w.exec("UPDATE Item SET name = 'Bravo Two' WHERE name = 'Bravo'");
                 w.exec("DELETE FROM Item WHERE name = 'Charlie'");
             });
         },
         true,
         {"Alpha", "Bravo Two"}},
        {"a closing writer died between removing the index and the log",
         false,
         [](const QString&, const QString& path) {
             leaveLogWithoutIndex(path, true,
                                  [](RawDb& w) { w.exec("UPDATE Item SET name = 'Bravo Two' WHERE name = 'Bravo'"); });
         },
         true,
         {"Alpha", "Bravo Two", "Charlie"}},
        {"healthy", false, [](const QString&, const QString&) {}, true, {"Alpha", "Bravo", "Charlie"}},
    };
    int permissionCasesRun = 0;
    QStringList skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsNonRoot && root) {
            skipped.append(QString::fromLatin1(c.label));
            continue;
        }
        const QString folder = QDir(makeScratchFolder()).filePath(QStringLiteral("Pelloran"));
        const QString path = QDir(folder).filePath(QStringLiteral("default.store"));
        writeHealthyStore(path);
        c.prepare(folder, path);
        const QMap<QString, QByteArray> before = snapshot(folder);

        Settings settings(QDir(makeScratchFolder()).filePath(QStringLiteral("settings.conf")));
        PelloranApp::Options options;
        options.dataFolder = folder;
        options.settings = &settings;
        options.quit = [] {};
        {
            PelloranApp app(options);
            EXPECT_EQ(app.databaseFailed(), !c.opens);
            EXPECT_EQ(app.store().isInMemory(), !c.opens);
            if (c.opens) {
                EXPECT_EQ(names(app.store()), c.listed);
                // A new organization is stored and listed beside the others.
                ASSERT_TRUE(app.store().insertItem(organization(QStringLiteral("Delta"))));
                EXPECT_EQ(names(app.store()), c.listed + QStringList{QStringLiteral("Delta")});
                // Whatever was made beside the store to check it is gone again.
                EXPECT_EQ(QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
            } else {
                EXPECT_EQ(app.databaseFailure(), c.failure);
                EXPECT_EQ(snapshot(folder), before);
            }
        }
        if (!c.opens) {
            EXPECT_EQ(snapshot(folder), before);
        }
        if (c.needsNonRoot)
            ++permissionCasesRun;
        ::chmod(QFile::encodeName(folder), 0700);
    }
    if (!skipped.isEmpty())
        std::cout << "Skipped as root (root writes through read-only modes; run as nobody by "
                     "StoreHealth.ReadOnlyCasesRunAsNobody): "
                  << skipped.join(QStringLiteral(", ")).toStdString() << std::endl;
    else
        std::cout << "Read-only cases run: " << permissionCasesRun << std::endl;
}

// The read-only cases need a user that file modes hold back. As root, the table above runs again in a
// child process as "nobody", in a scratch folder of its own.
TEST(StoreHealth, ReadOnlyCasesRunAsNobody) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "Not running as root: the read-only cases ran in " << kTableTest << " itself.";
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const struct passwd* nobody = ::getpwnam("nobody");
    if (setpriv.isEmpty() || !nobody)
        GTEST_SKIP() << "Running as root without setpriv or a \"nobody\" user: the read-only store cases "
                        "(read-only file, read-only folder) were not tried; root writes through read-only modes.";

    const QString scratch = makeScratchFolder();
    ASSERT_EQ(::chown(QFile::encodeName(scratch), nobody->pw_uid, nobody->pw_gid), 0);
    ::chmod(QFile::encodeName(scratch), 0700);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), scratch);
    env.insert(QStringLiteral("TMPDIR"), scratch);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(scratch);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(setpriv,
                {QStringLiteral("--reuid=%1").arg(nobody->pw_uid), QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                 QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_filter=%1").arg(QLatin1String(kTableTest))});
    ASSERT_TRUE(child.waitForFinished(240'000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Read-only cases run: 2"))) << output.toStdString();
}

// Files that the checks refuse after a writer stopped mid-way: opened for writing, SQLite would roll the
// journal back or merge the log into the file before a single check ran. Each is refused with every byte
// of the file and its companions as it was.
TEST(StoreHealth, ARefusedFileKeepsItsJournalAndItsLogUntouched) {
    const struct {
        const char* label;
        std::function<void(const QString& path)> prepare;
        QStringList companions;
        const char* reason; // a part of the error
    } cases[] = {
        {"foreign file with a hot journal", writeForeignFileWithHotJournal, {"-journal"}, "unfinished change"},
        {"foreign file in log mode with its unmerged log and index",
         [](const QString& path) {
             leaveLogUnmerged(path, [](RawDb& w) {
                 w.exec("CREATE TABLE notes (body TEXT)");
                 w.exec("INSERT INTO notes VALUES ('kept in the log')");
             });
         },
         {"-wal", "-shm"},
         "not a Pelloran store"},
        {"foreign file in log mode with its unmerged log alone",
         [](const QString& path) {
             leaveLogWithoutIndex(path, false, [](RawDb& w) {
                 w.exec("CREATE TABLE notes (body TEXT)");
                 w.exec("INSERT INTO notes VALUES ('kept in the log')");
             });
         },
         {"-wal"},
         "not a Pelloran store"},
        {"our store of a newer schema, the change in its log alone",
         [](const QString& path) {
             writeHealthyStore(path);
             leaveLogWithoutIndex(
                 path, false, [](RawDb& w) { w.exec("UPDATE Meta SET value = '1.1.0' WHERE key = 'schemaVersion'"); });
         },
         {"-wal"},
         "schema version 1.1.0"},
        {"our store with corrupt pages, a change in its log alone",
         [](const QString& path) {
             writeHealthyStore(path);
             leaveLogWithoutIndex(path, false,
                                  [](RawDb& w) { w.exec("UPDATE Item SET name = 'Bravo Two' WHERE name = 'Bravo'"); });
             corruptMiddlePages(path);
         },
         {"-wal"},
         "damaged"},
        {"our store of a newer schema, the change still in its log",
         [](const QString& path) {
             writeHealthyStore(path);
             leaveLogUnmerged(path,
                              [](RawDb& w) { w.exec("UPDATE Meta SET value = '1.1.0' WHERE key = 'schemaVersion'"); });
         },
         {"-wal", "-shm"},
         "schema version 1.1.0"},
        {"foreign file in log mode, its writer dead right after the header of a fresh log",
         [](const QString& path) {
             leaveLogUnmerged(path, [](RawDb& w) {
                 w.exec("CREATE TABLE notes (body TEXT)");
                 w.exec("INSERT INTO notes VALUES ('kept in the file')");
             });
             leaveFreshLogHeader(path, "INSERT INTO notes VALUES ('lost')");
         },
         {"-wal", "-shm"},
         "not a Pelloran store"},
        {"our store of a newer schema, its writer dead right after the header of a fresh log",
         [](const QString& path) {
             writeHealthyStore(path);
             runSql(path, {QStringLiteral("UPDATE Meta SET value = '1.1.0' WHERE key = 'schemaVersion'")});
             leaveFreshLogHeader(path, "UPDATE Item SET name = 'Lost'");
         },
         {"-wal", "-shm"},
         "schema version 1.1.0"},
    };
    // Each in the data folder, and elsewhere under a name of its own with "default.store" a link to it: the
    // companions that count are the ones beside the file the link leads to.
    for (const auto& c : cases) {
        for (const bool throughLink : {false, true}) {
            SCOPED_TRACE(c.label);
            SCOPED_TRACE(throughLink ? "through a link" : "in the data folder");
            const QString scratch = makeScratchFolder();
            const QString folder = QDir(scratch).filePath(QStringLiteral("Pelloran"));
            const QString path = QDir(folder).filePath(QStringLiteral("default.store"));
            const QString targetFolder = throughLink ? QDir(scratch).filePath(QStringLiteral("elsewhere")) : folder;
            const QString target = throughLink ? QDir(targetFolder).filePath(QStringLiteral("pelloran.db")) : path;
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_TRUE(QDir().mkpath(targetFolder));
            c.prepare(target);
            if (throughLink) {
                ASSERT_TRUE(QFile::link(target, path));
            }
            const QMap<QString, QByteArray> before = snapshot(folder);
            const QMap<QString, QByteArray> targetBefore = snapshot(targetFolder);
            const QString targetName = QFileInfo(target).fileName();
            QStringList present;
            for (const QString& name : targetBefore.keys())
                if (name != targetName)
                    present.append(name.startsWith(targetName) ? name.mid(targetName.size()) : name);
            present.sort();
            QStringList expected = c.companions;
            expected.sort();
            ASSERT_EQ(present, expected);

            QString error;
            EXPECT_EQ(Store::openFile(path, &error), nullptr);
            EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
            EXPECT_EQ(snapshot(folder), before);
            EXPECT_EQ(snapshot(targetFolder), targetBefore);
        }
    }
}

// A store whose last session ended without merging its log opens with everything in that log.
TEST(StoreHealth, OurStoreWithAnUnmergedLogOpensWithTheLoggedChanges) {
    const QString folder = QDir(makeScratchFolder()).filePath(QStringLiteral("Pelloran"));
    const QString path = QDir(folder).filePath(QStringLiteral("default.store"));
    writeHealthyStore(path);
    leaveLogUnmerged(path, [](RawDb& w) { w.exec("UPDATE Item SET name = 'Alpha Two' WHERE name = 'Alpha'"); });
    ASSERT_TRUE(QFile::exists(path + "-wal"));
    auto store = Store::openFile(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(names(*store), (QStringList{"Alpha Two", "Bravo", "Charlie"}));
}

// A second start while the first is still finishing its work: the store, open and being written by the
// first, passes the second's checks and opens beside it; writes of both land and the file stays sound.
TEST(StoreHealth, ASecondStartBesideARunningOneSharesTheStoreSoundly) {
    const QString folder = QDir(makeScratchFolder()).filePath(QStringLiteral("Pelloran"));
    const QString path = QDir(folder).filePath(QStringLiteral("default.store"));
    auto first = Store::openFile(path);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->insertItem(organization(QStringLiteral("Alpha"))));
    QString error;
    auto second = Store::openFile(path, &error);
    ASSERT_TRUE(second) << error.toStdString();
    // The second start looked at the locks of the open store without dropping any: the file and its index are
    // still locked for the connections that use them, so another process starting now does not take the index
    // for abandoned and build it again under them.
    EXPECT_TRUE(lockedForOtherProcesses(path));
    EXPECT_TRUE(lockedForOtherProcesses(path + "-shm"));
    EXPECT_EQ(names(*second), QStringList{"Alpha"});
    ASSERT_TRUE(first->insertItem(organization(QStringLiteral("Bravo"))));
    ASSERT_TRUE(second->insertItem(organization(QStringLiteral("Charlie"))));
    EXPECT_EQ(names(*first), (QStringList{"Alpha", "Bravo", "Charlie"}));
    EXPECT_EQ(names(*second), (QStringList{"Alpha", "Bravo", "Charlie"}));
    first.reset();
    QSqlQuery check(second->database());
    ASSERT_TRUE(check.exec(QStringLiteral("PRAGMA quick_check")) && check.next());
    EXPECT_EQ(check.value(0).toString(), "ok");
}

// The child's role: another program that takes the store with a write in SQLite's exclusive locking mode and keeps
// it until the parent leaves a stop file beside the store (or goes away).
TEST(StoreHealth, HolderChildRole) {
    const QString path = qEnvironmentVariable(kHolderVariable);
    if (path.isEmpty())
        GTEST_SKIP()
            << "Runs only as the child of StoreHealth.AStoreAnotherProgramHoldsIsLeftAsItIsAndNotOfferedForReset.";
    const QByteArray mode = qgetenv(kHolderModeVariable);
    RawDb holder(path);
    if (mode == "indexed")
        holder.exec("SELECT count(*) FROM Item");
    else if (mode == "rollback")
        holder.exec("PRAGMA journal_mode = DELETE");
    holder.exec("PRAGMA locking_mode = EXCLUSIVE");
    holder.exec("UPDATE Item SET name = name");
    std::printf("holding\n");
    std::fflush(stdout);
    const pid_t parent = ::getppid();
    while (!QFile::exists(path + QStringLiteral(".stop")) && ::getppid() == parent)
        ::usleep(10'000);
}

// Another program holds the store in SQLite's exclusive locking mode: from its first read, after a read that made
// the index beside the store, or with the store switched to a rollback journal, which the check reads without a
// lock, so that only the store's own connection meets the lock. The start gives up on it within seconds, where
// waiting out the lock on every look took two minutes; says the store is in use; leaves every byte as it was; and
// the alert says so without offering the reset, which would remove a sound store. Nor does the reset itself.
TEST(StoreHealth, AStoreAnotherProgramHoldsIsLeftAsItIsAndNotOfferedForReset) {
    const struct {
        const char* label;
        const char* mode;
    } cases[] = {
        {"held from its first read", ""},
        {"held after a read that made the index", "indexed"},
        {"held in a rollback journal", "rollback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = QDir(makeScratchFolder()).filePath(QStringLiteral("Pelloran"));
        const QString path = QDir(folder).filePath(QStringLiteral("default.store"));
        writeHealthyStore(path);
        QProcess holder;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kHolderVariable), path);
        env.insert(QString::fromLatin1(kHolderModeVariable), QString::fromLatin1(c.mode));
        holder.setProcessEnvironment(env);
        holder.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=%1").arg(QLatin1String(kHolderTest))});
        ASSERT_TRUE(holder.waitForStarted(120'000));
        QByteArray said;
        ASSERT_TRUE(waitUntil([&] {
            said += holder.readAllStandardOutput();
            return said.contains("holding") || holder.state() != QProcess::Running;
        }));
        ASSERT_TRUE(said.contains("holding")) << said.toStdString() << holder.readAllStandardError().toStdString();
        const QMap<QString, QByteArray> before = snapshot(folder);

        QElapsedTimer took;
        took.start();
        QString error;
        Store::OpenFailure failure = Store::OpenFailure::Refused;
        EXPECT_EQ(Store::openFile(path, &error, MigrationPlan::standard(), &failure), nullptr);
        // A bound far above the few seconds it takes, and far below the two minutes it took.
        EXPECT_LT(took.elapsed(), 60'000);
        std::cout << c.label << ": given up after " << took.elapsed() << " ms" << std::endl;
        EXPECT_EQ(failure, Store::OpenFailure::InUse);
        EXPECT_TRUE(error.contains(QLatin1String("is in use by another program"))) << error.toStdString();
        EXPECT_EQ(snapshot(folder), before);

        Settings settings(QDir(makeScratchFolder()).filePath(QStringLiteral("settings.conf")));
        int quits = 0;
        PelloranApp::Options options;
        options.dataFolder = folder;
        options.settings = &settings;
        options.quit = [&quits] { ++quits; };
        {
            PelloranApp app(options);
            EXPECT_TRUE(app.databaseFailed());
            EXPECT_EQ(app.databaseFailure(), Store::OpenFailure::InUse);
            MainWindow* w = app.newWindow();
            ASSERT_TRUE(waitUntil([&] { return visibleMessageBox(w, QStringLiteral("Database Error")) != nullptr; }));
            QMessageBox* box = visibleMessageBox(w, QStringLiteral("Database Error"));
            EXPECT_TRUE(box->informativeText().startsWith(
                QLatin1String("Pelloran could not open its database because another program is using it.")))
                << box->informativeText().toStdString();
            EXPECT_EQ(messageBoxButton(box, QStringLiteral("Reset Database")), nullptr);
            ASSERT_NE(messageBoxButton(box, QStringLiteral("Continue Anyway")), nullptr);
            if (c.mode[0] == '\0')
                saveScreenshot(box, QStringLiteral("database-in-use-alert"));
            app.resetDatabase(w);
            processEvents();
            EXPECT_EQ(visibleMessageBox(w, QStringLiteral("Database Reset")), nullptr);
            EXPECT_EQ(snapshot(folder), before);
            EXPECT_EQ(quits, 0);
            messageBoxButton(box, QStringLiteral("Continue Anyway"))->click();
            w->close();
        }
        QFile stop(path + QStringLiteral(".stop"));
        ASSERT_TRUE(stop.open(QIODevice::WriteOnly));
        stop.close();
        ASSERT_TRUE(holder.waitForFinished(120'000));
        EXPECT_EQ(holder.exitCode(), 0) << said.toStdString() << holder.readAllStandardOutput().toStdString();
    }
}

} // namespace
