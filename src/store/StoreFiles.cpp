#include "store/StoreFiles.h"

#include "common/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QHash>
#include <QPair>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr mode_t kGroupAndOther = S_IRWXG | S_IRWXO;

// Drops group and other bits from an existing path; a path that is missing or not ours is left alone.
void restrict(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & kGroupAndOther) == 0)
        return;
    if (::chmod(native.constData(), st.st_mode & 07777 & ~kGroupAndOther) != 0)
        qCWarning(lcData, "Could not restrict access to %s: %s", qPrintable(path), std::strerror(errno));
}
// True when some process holds a lock on any byte of `path`, this one included (a lock of the kind asked
// about here conflicts even with the asking process's own ones); false when the file is missing or unlocked.
bool lockedByAnyone(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return errno != ENOENT;
    // Closing any descriptor of a file drops every lock this process holds on it, SQLite's own included. A
    // descriptor that found a lock, or could not tell, is therefore kept open for the life of the process,
    // one per file, and used again by the next look.
    static QHash<QPair<dev_t, ino_t>, int> kept;
    const QPair<dev_t, ino_t> key(st.st_dev, st.st_ino);
    int fd = kept.value(key, -1);
    const bool reused = fd >= 0;
    if (!reused) {
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return errno != ENOENT;
    }
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool locked = ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
    if (!reused) {
        if (locked)
            kept.insert(key, fd);
        else
            ::close(fd);
    }
    return locked;
}
} // namespace

StoreFilesRemoval removeStoreFiles(const QString& folder) {
    StoreFilesRemoval result;
    const QDir dir(folder);
    for (const char* name : {"default.store", "default.store-shm", "default.store-wal"}) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            continue;
        QFile file(path);
        if (!file.remove() && result.succeeded) {
            result.succeeded = false;
            result.failedFile = path;
            result.reason = file.errorString();
        }
    }
    return result;
}

bool prepareStoreFolder(const QString& folder, QString* error) {
    const QString path = QDir(folder).absolutePath();
    if (QFileInfo(path).isDir()) {
        restrict(path);
        return true;
    }
    // The parents are the user's ordinary folders; only the store's own folder is made private, and it is
    // created private so it is never readable by others, not even for a moment.
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent) || ::mkdir(QFile::encodeName(path).constData(), S_IRWXU) != 0) {
        if (QFileInfo(path).isDir()) // made meanwhile by another window or process
            return true;
        if (error)
            *error = QStringLiteral("the folder %1 could not be created: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void restrictStoreFiles(const QString& storePath) {
    for (const char* suffix : {"", "-wal", "-shm"})
        restrict(storePath + QLatin1String(suffix));
}

bool createPrivateFile(const QString& path, QString* error) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("the store file %1 could not be created: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::close(fd);
    return true;
}

bool storeInUse(const QString& storePath) {
    return lockedByAnyone(storePath) || lockedByAnyone(storePath + QLatin1String("-shm"));
}

namespace {
QString checkFolderPrefix(const QString& storePath) {
    return QLatin1Char('.') + QFileInfo(storePath).fileName() + QLatin1String("-check-");
}
} // namespace

void StoreCheckFolder::removeLeftBehind(const QString& storePath) {
    const QDir folder = QFileInfo(storePath).absoluteDir();
    for (const QString& name : folder.entryList({checkFolderPrefix(storePath) + QLatin1Char('*')},
                                                QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QString path = folder.filePath(name);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            QDir(path).removeRecursively();
        ::close(fd);
    }
}

StoreCheckFolder::StoreCheckFolder(const QString& storePath) {
    const QDir folder = QFileInfo(storePath).absoluteDir();
    const QString prefix = checkFolderPrefix(storePath);
    // In the moment before it is locked, another start may take a folder made here for one left behind and
    // remove it; another one is made then.
    for (int attempt = 0; attempt < 3 && m_fd < 0; ++attempt) {
        QByteArray name = QFile::encodeName(folder.filePath(prefix + QLatin1String("XXXXXX")));
        if (!::mkdtemp(name.data())) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened {};
        struct stat named {};
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
            ::stat(name.constData(), &named) == 0 && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
            m_fd = fd;
            m_path = QFile::decodeName(name);
            m_error.clear();
            return;
        }
        m_error = QStringLiteral("the folder %1 was taken away while it was made").arg(QFile::decodeName(name));
        if (fd >= 0)
            ::close(fd);
    }
}

StoreCheckFolder::~StoreCheckFolder() {
    if (m_fd < 0)
        return;
    // Removed while still locked, so that no other start takes it for left behind meanwhile.
    QDir(m_path).removeRecursively();
    ::close(m_fd);
}

QString StoreCheckFolder::filePath(const QString& name) const {
    return QDir(m_path).filePath(name);
}
