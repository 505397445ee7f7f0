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

// The store holds serial numbers, IMEIs and the audit trail: its folder and files are the user's alone.
// Creates `folder` (mode 0700) when missing; takes group and other access away from an existing one.
// False with `error` set when the folder cannot be created.
bool prepareStoreFolder(const QString& folder, QString* error);
// Takes group and other access away from the store file and those of its companions ("-wal", "-shm")
// that exist. Only ever removes permissions, never adds any.
void restrictStoreFiles(const QString& storePath);
// Creates an empty store file readable and writable by the user only. False with `error` set on failure.
bool createPrivateFile(const QString& path, QString* error);

// Whether a connection, of this process or another, may have the store open: every SQLite connection to a
// store in log mode holds a shared lock on the store file and one on its index ("-shm") for as long as it is
// open. The locks are only looked at, never taken, and no file is created. True when it cannot be told.
bool storeInUse(const QString& storePath);

// A private folder beside the store (the same file system, so a copy of the store costs little where the file
// system shares blocks, and never lands in a memory-backed temporary folder), for a copy that SQLite may change.
// It goes with everything in it when the object goes. A folder in use is locked by its maker for as long as it
// exists, so one left behind by a process killed meanwhile can be told apart.
class StoreCheckFolder {
public:
    explicit StoreCheckFolder(const QString& storePath);
    // Removes the store's check folders that no process uses any more.
    static void removeLeftBehind(const QString& storePath);
    ~StoreCheckFolder();
    StoreCheckFolder(const StoreCheckFolder&) = delete;
    StoreCheckFolder& operator=(const StoreCheckFolder&) = delete;

    bool isValid() const { return m_fd >= 0; }
    QString errorString() const { return m_error; }
    QString filePath(const QString& name) const;

private:
    QString m_path;
    QString m_error;
    int m_fd = -1;
};
