#pragma once

#include "api/MSPDevice.h"
#include "store/Records.h"

#include <QList>
#include <QStringList>

class Store;

// What one rewrite of an organization's index rows does.
struct IndexRewritePlan {
    QList<GlobalDeviceIndexEntry> upserts; // one per device API id, the last listing of a device wins
    QStringList deletions;                 // device API ids of rows to remove (pruning only)
};

// Rows for `devices` under `organization` (names as `dmsDisplayName` gives them, both times = now); with
// `pruneMissing`, the organization's existing rows of devices not given are removed.
IndexRewritePlan planIndexRewrite(const Item& organization, const QList<MSPDevice>& devices,
                                  const QList<MDMServer>& dmsList, const QList<GlobalDeviceIndexEntry>& existingRows,
                                  bool pruneMissing, const QDateTime& now);

// The same with the device API ids of the organization's existing rows, all that pruning needs to know.
IndexRewritePlan planIndexRewrite(const Item& organization, const QList<MSPDevice>& devices,
                                  const QList<MDMServer>& dmsList, const QStringList& existingDeviceAPIIDs,
                                  bool pruneMissing, const QDateTime& now);

// Reads the organization's rows, plans and writes in one transaction. When the rows cannot be read nothing
// is written (logged): rows are keyed, and pruning against an unknown set could remove the wrong ones.
bool updateGlobalDeviceIndex(Store& store, const Item& organization, const QList<MSPDevice>& devices,
                             const QList<MDMServer>& dmsList, bool pruneMissing, const QDateTime& now);
