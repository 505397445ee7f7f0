#pragma once

#include "store/Records.h"

class Clock;
class Settings;
class Store;

inline constexpr const char* kAuditRetentionMaxEntriesKey = "pelloran.audit_retention_max_entries";
inline constexpr const char* kAuditRetentionMaxAgeDaysKey = "pelloran.audit_retention_max_age_days";

struct AuditRetentionPolicy {
    qint64 maxEntries = 5000;
    qint64 maxAgeDays = 30;
    bool operator==(const AuditRetentionPolicy&) const = default;
};

inline constexpr qint64 kAuditMaxEntriesDefault = 5000;
inline constexpr qint64 kAuditMaxEntriesMin = 100;
inline constexpr qint64 kAuditMaxEntriesMax = 50000;
inline constexpr qint64 kAuditMaxAgeDaysDefault = 30;
inline constexpr qint64 kAuditMaxAgeDaysMin = 1;
inline constexpr qint64 kAuditMaxAgeDaysMax = 365;

// The retention settings, each defaulted when missing or not an integer, and clamped to its range.
AuditRetentionPolicy auditRetentionPolicy(const Settings& settings);

// Deletes events older than maxAgeDays whole days before now, then all but the maxEntries newest
// (ties by insertion order). A policy passed in is used as given. Joins the caller's transaction.
bool pruneAuditEvents(Store& store, const AuditRetentionPolicy& policy, const Clock& clock);

// The writer rule: insert the event (stamped now), prune by the stored policy, commit, all in one
// transaction. A failed commit is logged (by the store, with why, and here, with the event's kind, organization
// and message); the caller is not troubled.
bool writeAuditEvent(Store& store, const Settings& settings, const Clock& clock, SyncAuditEvent event);

// Shorthand for an event about one organization or, without an id, about the whole application.
SyncAuditEvent makeAuditEvent(const std::optional<QUuid>& organizationID, const QString& organizationName,
                              const QString& eventKind, const QString& severity, const QString& message,
                              const QString& details = {});
