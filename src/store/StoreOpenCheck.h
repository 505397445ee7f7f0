#pragma once

#include <QString>

class MigrationPlan;

// What a start finds out about the store file before it writes a byte of it: where the file really is, and
// whether it is a sound store of ours. The store file and its companions are only read, so a file that is
// refused (another program's database among them) is left exactly as it was.
namespace StoreOpenCheck {

// The file that `requested` leads to: itself, or the file at the end of a link (or a chain of them). False
// with `why` set when a link leads nowhere.
bool resolveLinks(const QString& requested, QString* path, QString* why);

// Runs the store checks on the file at `path` (links already resolved) without changing it or its companions.
// False with `why` set when the file is refused.
bool checkWithoutWriting(const QString& path, QString* why, const MigrationPlan& plan);

} // namespace StoreOpenCheck
