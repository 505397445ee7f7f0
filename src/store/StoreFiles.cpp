#include "store/StoreFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
