#pragma once

#include <QString>

#include <functional>

class MigrationPlan;

// What a start finds out about the store file before it writes a byte of it: where the file really is, and
// whether it is a sound store of ours. The store file and its companions are only read, so a file that is
// refused (another program's database among them) is left exactly as it was.
namespace StoreOpenCheck {

// The file that `requested` leads to: itself, or the file at the end of a link (or a chain of them). False
// with `why` set when a link leads nowhere.
bool resolveLinks(const QString& requested, QString* path, QString* why);

enum class Verdict {
    Sound,
    Refused,    // judged by what it holds: damaged, of a newer schema, not a store of ours
    InUse,      // another connection held it locked, or kept changing it, for as long as the check looked
    NotChecked, // it could not be checked without changing it (no room for the private copy, say)
};

// Runs the store checks on the file at `path` (links already resolved) without changing it or its companions,
// within a few seconds whatever holds the store. `why` is set unless the store is sound.
Verdict checkWithoutWriting(const QString& path, QString* why, const MigrationPlan& plan);

// For tests: called on every look with its number (from 1) right before the check opens the store, so that a
// test can make a moment happen there (a connection that closes the store, a lock taken or let go). Empty: none.
void setLookHook(std::function<void(int look)> hook);

} // namespace StoreOpenCheck
