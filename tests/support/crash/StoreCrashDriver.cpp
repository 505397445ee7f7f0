// The writer of scripts/store-kill-loop: opens the store the way the application does (Store::openFile,
// with every check before writing), says what it found, then writes records in committed transactions
// until it is killed, saying after each commit how many records are committed. The loop kills it at a
// random moment and starts it again: each start must find at least every record the last one reported.
//
//   store_crash_driver FILE            open, report "opened N", write until killed
//   store_crash_driver --close-reopen FILE
//                                      the same, and after a random share of commits close the store and
//                                      open it again through the same checks, reporting "reopened N" (or
//                                      "reopen refused ..." / "reopen damaged ...", and end), so that kills
//                                      also land while SQLite closes the store
//   store_crash_driver --recover FILE  open FILE read-write with SQLite alone, which recovers whatever a
//                                      killed writer left, so a loop can go on after a refused start
#include "store/Store.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>

#include <cstdio>

namespace {

// Index rows written with each record: enough that the log grows past its checkpoint size now and then,
// so that runs end in every part of the log's cycle.
constexpr int kRowsPerRecord = 20;
// The application empties the log after moving a key out of a record; the driver does it as often, so that
// a fresh log header is written far more often than by checkpoints alone.
constexpr int kTruncateEvery = 25;
// With --close-reopen, the share of commits after which the store is closed and opened again.
constexpr int kReopenOneIn = 4;

QString recordName(int n) {
    return QStringLiteral("record-%1").arg(n);
}

// What a start finds must be the records of earlier runs, whole: names in order, no gap, each with all its
// index rows, and a file SQLite finds sound.
QString damage(Store& store, int* count) {
    const std::optional<QList<Item>> items = store.items();
    if (!items)
        return QStringLiteral("the records cannot be read");
    for (int i = 0; i < items->size(); ++i)
        if (items->at(i).name != recordName(i + 1))
            return QStringLiteral("record %1 is named %2").arg(i + 1).arg(items->at(i).name);
    QSqlQuery q(store.database());
    if (!q.exec(QStringLiteral("SELECT count(*) FROM GlobalDeviceIndexEntry")) || !q.next())
        return QStringLiteral("the index cannot be read");
    if (q.value(0).toLongLong() != qint64(items->size()) * kRowsPerRecord)
        return QStringLiteral("%1 index rows for %2 records").arg(q.value(0).toLongLong()).arg(items->size());
    if (!q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next() || q.value(0).toString() != QLatin1String("ok"))
        return QStringLiteral("the quick check fails");
    q.finish();
    *count = int(items->size());
    return {};
}

bool writeRecord(Store& store, int n) {
    Item item;
    item.id = QUuid::createUuid();
    item.name = recordName(n);
    item.clientID = QStringLiteral("BUSINESSAPI.%1").arg(n);
    item.addedDate = QDateTime::currentDateTimeUtc();
    QList<GlobalDeviceIndexEntry> rows;
    for (int i = 0; i < kRowsPerRecord; ++i) {
        GlobalDeviceIndexEntry e;
        e.organizationID = item.id;
        e.organizationName = item.name;
        e.deviceAPIID = QStringLiteral("DEVICE-%1-%2").arg(n).arg(i);
        e.serialNumber = QStringLiteral("SERIAL%1X%2").arg(n, 6, 10, QLatin1Char('0')).arg(i);
        e.model = QStringLiteral("iPad Pro 11-inch (4th generation)");
        rows.append(e);
    }
    return store.transact(QStringLiteral("crashLoopRecord"),
                          [&] { return store.insertItem(item) && store.upsertIndexEntries(rows); });
}

int recover(const QString& path) {
    bool sound = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("recover"));
        db.setDatabaseName(path);
        QSqlQuery q(db);
        sound = db.open() && q.exec(QStringLiteral("PRAGMA quick_check")) && q.next() &&
                q.value(0).toString() == QLatin1String("ok");
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("recover"));
    std::printf("%s\n", sound ? "recovered" : "unrecoverable");
    return sound ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args.first() == QLatin1String("--recover"))
        return recover(args.last());
    const bool closeReopen = args.size() == 2 && args.first() == QLatin1String("--close-reopen");
    if (args.size() != 1 && !closeReopen) {
        std::fprintf(stderr, "usage: store_crash_driver [--recover | --close-reopen] FILE\n");
        return 64;
    }
    QString error;
    std::unique_ptr<Store> store = Store::openFile(args.last(), &error);
    if (!store) {
        std::printf("refused %s\n", qPrintable(error));
        return 2;
    }
    int count = 0;
    const QString why = damage(*store, &count);
    if (!why.isEmpty()) {
        std::printf("damaged %s\n", qPrintable(why));
        return 3;
    }
    std::printf("opened %d\n", count);
    std::fflush(stdout);
    for (;;) {
        if (!writeRecord(*store, count + 1)) {
            std::printf("failed to write record %d\n", count + 1);
            return 4;
        }
        ++count;
        std::printf("committed %d\n", count);
        std::fflush(stdout);
        if (count % kTruncateEvery == 0)
            store->truncateLog();
        if (closeReopen && QRandomGenerator::global()->bounded(kReopenOneIn) == 0) {
            store.reset();
            store = Store::openFile(args.last(), &error);
            if (!store) {
                std::printf("reopen refused %s\n", qPrintable(error));
                return 5;
            }
            const int before = count;
            const QString lost = damage(*store, &count);
            if (!lost.isEmpty() || count != before) {
                std::printf("reopen damaged %s (%d records, %d committed)\n", qPrintable(lost), count, before);
                return 6;
            }
            std::printf("reopened %d\n", count);
            std::fflush(stdout);
        }
    }
}
