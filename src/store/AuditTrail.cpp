/*
 * Creates audit events, stores them and keeps the trail within its retention limits. An event from
 * makeAuditEvent has no time set here; writeAuditEvent stamps it, reads the policy from the
 * settings, then inserts and prunes in one transaction. The policy is read anew for each write, so
 * a changed setting applies from the next event on.
 */
#include "store/AuditTrail.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "store/Settings.h"
#include "store/Store.h"

#include <algorithm>

AuditRetentionPolicy auditRetentionPolicy(const Settings& settings) {
    AuditRetentionPolicy p;
    // A stored value of 20 becomes 100 and one of 90000 becomes 50000; a missing one becomes 5000.
    p.maxEntries = std::clamp(
        settings.intValue(QString::fromLatin1(kAuditRetentionMaxEntriesKey)).value_or(kAuditMaxEntriesDefault),
        kAuditMaxEntriesMin, kAuditMaxEntriesMax);
    p.maxAgeDays = std::clamp(
        settings.intValue(QString::fromLatin1(kAuditRetentionMaxAgeDaysKey)).value_or(kAuditMaxAgeDaysDefault),
        kAuditMaxAgeDaysMin, kAuditMaxAgeDaysMax);
    return p;
}

bool pruneAuditEvents(Store& store, const AuditRetentionPolicy& policy, const Clock& clock) {
    // A policy of 30 days puts the cutoff 2,592,000 seconds before now.
    const QDateTime cutoff = clock.now().addSecs(-policy.maxAgeDays * 24 * 60 * 60);
    return store.pruneAuditEvents(cutoff, policy.maxEntries);
}

bool writeAuditEvent(Store& store, const Settings& settings, const Clock& clock, SyncAuditEvent event) {
    // Replaces any time the caller had set; the event is a copy, so the caller's own stays
    // unchanged.
    event.occurredAt = clock.now();
    const AuditRetentionPolicy policy = auditRetentionPolicy(settings);
    const bool saved = store.transact(QStringLiteral("writeAuditEvent"), [&] {
        // The insert comes first, so the new event counts towards maxEntries. If it fails, the
        // pruning is skipped and the transaction's function returns false.
        return store.insertAuditEvent(event) && pruneAuditEvents(store, policy, clock);
    });
    // The store says why; this says which event the trail will not show. Its details are left out: they may
    // quote an answer from the API.
    if (!saved) {
        const QString organization =
            event.organizationID ? QStringLiteral("%1 (%2)").arg(event.organizationName,
                                                                 event.organizationID->toString(QUuid::WithoutBraces))
                                 : event.organizationName;
        qCWarning(lcData, "Audit event not saved: %s (%s) for %s: %s", qPrintable(event.eventKind),
                  qPrintable(event.severity), qPrintable(organization), qPrintable(event.message));
    }
    return saved;
}

SyncAuditEvent makeAuditEvent(const std::optional<QUuid>& organizationID, const QString& organizationName,
                              const QString& eventKind, const QString& severity, const QString& message,
                              const QString& details) {
    SyncAuditEvent e;
    e.organizationID = organizationID;
    // Without an id the name passed in is ignored in favour of the global one.
    e.organizationName = organizationID ? organizationName : QString::fromLatin1(kGlobalOrganizationName);
    e.eventKind = eventKind;
    e.severity = severity;
    e.message = message;
    e.details = details;
    return e;
}
