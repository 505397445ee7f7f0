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
