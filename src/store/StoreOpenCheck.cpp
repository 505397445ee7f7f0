#include "store/StoreOpenCheck.h"

#include "store/MigrationPlan.h"
#include "store/SqliteHandle.h"
#include "store/StoreFiles.h"

#include <QAtomicInt>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>

namespace {
QAtomicInt g_checkCounter;
std::function<void(int look)> g_lookHook;

// How long a check connection waits for a lock before it gives up and the look is made again. Short: a lock that
// another program holds for good would otherwise be waited out on every look.
constexpr int kBusyTimeoutMs = 100;

// The size of a log's header; a log no longer than that holds no change.
constexpr qint64 kLogHeaderSize = 32;

// Whether SQLite failed for a reason of the moment rather than for what the store holds: a file that went away
// as it was opened, a lock or an index that another connection was still setting up.
bool momentary(int code) {
    switch (code & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
        return true;
    case SQLITE_READONLY:
        return code == SQLITE_READONLY_RECOVERY || code == SQLITE_READONLY_CANTINIT;
    default:
        return false;
    }
}

// Opens `database` with `options` and runs the store checks on it. `path` names the store in the reasons;
// `log` and `index` tell whether the store has those companions. `momentaryFailure`, when given, tells whether a
// failure was one of the moment.
bool runChecks(const QString& database, const QString& options, const QString& path, bool log, bool index, QString* why,
               const MigrationPlan& plan, bool* momentaryFailure = nullptr) {
    const QString name = QStringLiteral("pelloran-check-%1").arg(g_checkCounter.fetchAndAddRelaxed(1));
    bool passed = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setConnectOptions(options);
        db.setDatabaseName(database);
        sqlite3* handle = db.open() ? sqliteHandle(db) : nullptr;
        if (!handle) {
            *why = db.lastError().text();
            if (momentaryFailure)
                *momentaryFailure = true;
        } else if (sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const int code = sqlite3_extended_errcode(handle);
            if (code == SQLITE_READONLY_ROLLBACK)
                *why = QStringLiteral("the store file %1 holds an unfinished change that only a write could undo; "
                                      "it was left as it is")
                           .arg(path);
            else if ((code & 0xff) == SQLITE_CANTOPEN && log && !index)
                *why = QStringLiteral("the store file %1 has a log that cannot be read without changing it; "
                                      "it was left as it is")
                           .arg(path);
            else if ((code & 0xff) == SQLITE_NOTADB)
                *why = QStringLiteral("the file is not a database");
            else
                *why = QString::fromUtf8(sqlite3_errmsg(handle));
        } else {
            passed = plan.checkStore(db, why);
        }
        if (handle && !passed && momentaryFailure)
            *momentaryFailure = momentary(sqlite3_extended_errcode(handle));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return passed;
}

// What identifies a file's content for as long as nobody writes it.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

FileStamp stamp(const QString& path) {
    struct stat st {};
    FileStamp s;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    s.changed = st.st_ctim;
    return s;
}

enum class CopyVerdict { Passed, Refused, Changed, NotChecked };

// A log that holds changes but has no index cannot be read without building the index beside it, which a
// reader that must not write cannot do. The store file and its log are therefore copied into a private
// folder beside the store, SQLite recovers the copy there, the copy is checked and removed. The originals
// are only read. `Changed` when another connection started on the store meanwhile, so the copy may not be
// what the store holds.
CopyVerdict checkCopy(const QString& path, QString* why, const MigrationPlan& plan) {
    const QString logPath = path + QLatin1String("-wal");
    const FileStamp fileBefore = stamp(path);
    const FileStamp logBefore = stamp(logPath);
    const auto changed = [&] {
        return storeInUse(path) || QFileInfo::exists(path + QLatin1String("-shm")) || !(stamp(path) == fileBefore) ||
               !(stamp(logPath) == logBefore);
    };
    // The look found both; gone by now, a connection closed the store meanwhile (its last step removes the log).
    if (!fileBefore.exists || !logBefore.exists)
        return CopyVerdict::Changed;
    StoreCheckFolder folder(path);
    QString failure;
    const QString copy = folder.filePath(QFileInfo(path).fileName());
    if (!folder.isValid()) {
        failure = folder.errorString();
    } else {
        for (const auto& [from, to] : {std::pair{path, copy}, std::pair{logPath, copy + QLatin1String("-wal")}}) {
            QFile source(from);
            if (!source.copy(to)) {
                failure = source.errorString();
                break;
            }
        }
    }
    if (changed())
        return CopyVerdict::Changed;
    if (!failure.isEmpty()) {
        *why = QStringLiteral("the store file %1 has a log that could not be checked without changing it (%2); it "
                              "was left as it is")
                   .arg(path, failure);
        return CopyVerdict::NotChecked;
    }
    const bool passed = runChecks(copy, QString(), path, true, false, why, plan);
    // Checked on a copy that nobody else wrote: still true of the store unless a connection started meanwhile.
    if (changed())
        return CopyVerdict::Changed;
    return passed ? CopyVerdict::Passed : CopyVerdict::Refused;
}

// SQLite's own file layer for the checks, except that it makes no file and removes none. A reader opened
// read-only still makes an empty log when the log it found went away as it opened it (a connection closing the
// store at that moment), and removes a log it finds beside an empty store file. The check then fails where it
// would have written, and is looked at again.
const char* checkFileLayer() {
    static const char* const name = [] {
        static sqlite3_vfs base = *sqlite3_vfs_find(nullptr);
        static sqlite3_vfs layer = base;
        layer.zName = "pelloran-check";
        layer.xOpen = [](sqlite3_vfs*, sqlite3_filename file, sqlite3_file* handle, int flags, int* outFlags) {
            // Files without a name are SQLite's own temporary ones, made elsewhere and gone with the connection.
            if (file)
                flags &= ~SQLITE_OPEN_CREATE;
            return base.xOpen(&base, file, handle, flags, outFlags);
        };
        layer.xDelete = [](sqlite3_vfs*, const char*, int) { return SQLITE_OK; };
        sqlite3_vfs_register(&layer, 0);
        return layer.zName;
    }();
    return name;
}

// The store file and its companions as one look finds them. The log is held open until the look is done: a log
// removed and made again meanwhile (one connection closing the store, another opening it) then never comes
// back under the same file number, so the change cannot go unseen.
class StoreLook {
public:
    explicit StoreLook(const QString& path) : m_path(path) {
        // Only the log: closing a descriptor of the store file or its index would drop the locks this process's
        // own connections hold on them.
        m_logFd = ::open(QFile::encodeName(path + QLatin1String("-wal")).constData(),
                         O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        m_stamps = stamps();
        inUse = storeInUse(path);
    }
    ~StoreLook() {
        if (m_logFd >= 0)
            ::close(m_logFd);
    }
    StoreLook(const StoreLook&) = delete;
    StoreLook& operator=(const StoreLook&) = delete;

    const FileStamp& file() const { return m_stamps[0]; }
    const FileStamp& log() const { return m_stamps[1]; }
    const FileStamp& index() const { return m_stamps[2]; }
    const FileStamp& journal() const { return m_stamps[3]; }
    bool inUse = false;

    // Whether a connection opened, closed or wrote the store since the look.
    bool changed() const { return stamps() != m_stamps || storeInUse(m_path) != inUse; }

private:
    std::array<FileStamp, 4> stamps() const {
        return {stamp(m_path), stamp(m_path + QLatin1String("-wal")), stamp(m_path + QLatin1String("-shm")),
                stamp(m_path + QLatin1String("-journal"))};
    }
    QString m_path;
    int m_logFd = -1;
    std::array<FileStamp, 4> m_stamps;
};

} // namespace

namespace StoreOpenCheck {

bool resolveLinks(const QString& requested, QString* path, QString* why) {
    // A store reached through a link (or a chain of them) is the file at its end: SQLite keeps the log and the
    // index beside that file, so that is where the checks look. A link that leads nowhere is refused, and
    // nothing is made where it points: that may be a disk that is not there at the moment.
    *path = requested;
    if (struct stat st{}; ::lstat(QFile::encodeName(requested).constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(QFile::encodeName(requested).constData(), nullptr);
        if (!resolved) {
            *why = QStringLiteral("the store file %1 is a link to %2, which cannot be reached; it was left as it is")
                       .arg(requested, QFileInfo(requested).symLinkTarget());
            return false;
        }
        *path = QFile::decodeName(resolved);
        ::free(resolved);
    }
    return true;
}

} // namespace StoreOpenCheck

// Runs the store checks without changing a byte of the store file or its companions, so a file that is
// refused is left exactly as it was: opened read-write, SQLite would roll back a hot journal and merge a
// closed database's log before a single check ran.
StoreOpenCheck::Verdict StoreOpenCheck::checkWithoutWriting(const QString& path, QString* why,
                                                            const MigrationPlan& plan) {
    // A connection in log mode has its index for as long as it is open. One that holds the store without an
    // index is still starting (its log and index are about to appear) or closing (they are about to go), and
    // the look is repeated after a pause, a bounded number of times. A look whose check failed while the store
    // changed under it, or for a reason of the moment, is repeated too, again within a bound. The bound is wide:
    // a copy that writes and closes the store over and over can spoil several looks in a row on a slow or busy
    // machine, and a start that gives up for that leaves the user on a store in memory, where twenty looks cost a
    // healthy store a fraction of a second at most.
    constexpr int kLooks = 20;
    // Looks left or not, the check ends after a few seconds: every look fails on a store that another program
    // holds locked for good (SQLite's exclusive locking mode), and the user is waiting for a window.
    const QDeadlineTimer deadline(std::chrono::seconds(5));
    StoreCheckFolder::removeLeftBehind(path);
    int pauses = 0;
    for (int look = 1;; ++look) {
        const bool lastLook = look == kLooks || deadline.hasExpired();
        const StoreLook seen(path);
        const bool journal = seen.journal().exists;
        const bool log = seen.log().exists;
        const qint64 logSize = log ? qint64(seen.log().size) : 0;
        const bool index = seen.index().exists;
        const bool inUse = seen.inUse;
        if (inUse && !index && pauses < kLooks && !deadline.hasExpired()) {
            ++pauses;
            --look;
            QThread::msleep(10);
            continue;
        }
        if (!journal && !inUse && log && !index && logSize > kLogHeaderSize) {
            switch (checkCopy(path, why, plan)) {
            case CopyVerdict::Passed:
                return Verdict::Sound;
            case CopyVerdict::Refused:
                return Verdict::Refused;
            case CopyVerdict::NotChecked:
                return Verdict::NotChecked;
            case CopyVerdict::Changed:
                if (!lastLook)
                    continue;
                break;
            }
        }
        // The file alone holds every change when there is no log (no connection in log mode has it open), or
        // a log that holds no change while no connection has the store open that could copy pages into the
        // file as it is read: a lone header, left by a writer that died right after writing the header of a
        // fresh log, or an empty log without its index, left by one that died while opening. A reader that
        // may not rebuild the index rejects a lone header: it rebuilds an index of its own, which never
        // matches the header, and gives up only after some ten seconds ("locking protocol"), at every start.
        // A store that is open elsewhere is read through its index as usual, so that what its writer commits
        // meanwhile is seen whole, a log just emptied and started again included.
        const bool fileHoldsAll = !log || (!inUse && logSize <= kLogHeaderSize && (logSize > 0 || !index));
        QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("mode"), QStringLiteral("ro"));
        query.addQueryItem(QStringLiteral("vfs"), QString::fromLatin1(checkFileLayer()));
        if (!journal && fileHoldsAll) {
            // The file holds everything; nothing to roll back or merge, and its companions are neither read
            // nor touched. Without this a reader of a file in log mode would create the log and its index
            // beside it.
            query.addQueryItem(QStringLiteral("immutable"), QStringLiteral("1"));
        } else if (log || index) {
            // The index is only read, never created or rebuilt in place.
            query.addQueryItem(QStringLiteral("readonly_shm"), QStringLiteral("1"));
        }
        url.setQuery(query);
        if (g_lookHook)
            g_lookHook(look);
        bool momentaryFailure = false;
        if (runChecks(
                url.toString(QUrl::FullyEncoded),
                QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs),
                path, log, index, why, plan, &momentaryFailure))
            return Verdict::Sound;
        // A failure says nothing of the store when the store changed under the check (a connection that closed
        // it as it was opened took the log and index away, a writer that opened it meanwhile copied pages into
        // the file as it was read alone), nor when SQLite failed for a reason of the moment (an index another
        // connection was still setting up, a lock another program holds, which may look the same before and
        // after).
        const bool judged = !(momentaryFailure || seen.changed());
        if (judged)
            return Verdict::Refused;
        if (lastLook) {
            *why = QStringLiteral("the store file %1 is in use by another program (%2); it was left as it is")
                       .arg(path, *why);
            return Verdict::InUse;
        }
        // Another connection needs a moment to finish what it started.
        if (momentaryFailure)
            QThread::msleep(10);
    }
}

void StoreOpenCheck::setLookHook(std::function<void(int look)> hook) {
    g_lookHook = std::move(hook);
}
