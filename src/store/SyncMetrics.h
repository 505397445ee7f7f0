#pragma once

#include "store/Records.h"

#include <functional>

class Clock;
class Store;

// Operation labels of metrics writes; they appear only in the log.
inline constexpr const char* kRecordSyncRun = "recordSyncRun";
inline constexpr const char* kRecordLookupBatch = "recordLookupBatch";
inline constexpr const char* kResetCounters = "resetCounters";
inline constexpr const char* kResetAllCounters = "resetAllCounters";

// The writer rule for metrics: read the organization's row (a fresh one when it has none), let `change`
// alter it, stamp updatedAt and upsert it, in one transaction labelled `operation`. When the read fails
// nothing is written (a failed read is never taken for "no row"). Nothing is written for an organization
// that no longer exists. Returns whether the change was committed; when it was not, the log says which
// organization's counters and last run were lost. `change` only edits the record it is handed: to say what was
// lost after a failed read, it is run on a fresh record.
bool updateMetrics(Store& store, const Clock& clock, const QUuid& organizationID, const char* operation,
                   const std::function<void(OrganizationSyncMetrics&)>& change);

// Zeroes the five counters of the organization's row and stamps it; keeps the last-run fields.
// Creates no row for an organization that has none. A reset that fails is logged.
bool resetCounters(Store& store, const Clock& clock, const QUuid& organizationID);
// Zeroes the counters of every row in one transaction.
bool resetAllCounters(Store& store, const Clock& clock);
