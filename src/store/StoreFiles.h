#pragma once

#include <QString>

// The store file and its two SQLite companions, as the reset removes them.
struct StoreFilesRemoval {
    bool succeeded = true;
    QString failedFile; // the first file that could not be removed
    QString reason;
};

// Removes "default.store", "default.store-shm" and "default.store-wal" from `folder`. A missing file is
// fine; a file that exists but cannot be removed makes the whole removal fail with its reason (the other
// files are still attempted).
StoreFilesRemoval removeStoreFiles(const QString& folder);
