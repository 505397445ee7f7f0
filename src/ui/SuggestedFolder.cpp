/*
 * Picks a starting folder for file dialogs, checking the disk anew on each call.
 */
#include "ui/SuggestedFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString suggestedFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Qt can name a location that does not exist; a plain file there fails too.
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}
