/*
 * Builders that turn a few arguments into filled records for the diagnostics tests. Their default
 * times are all counted from one fixed instant, so expected values don't depend on the wall clock.
 * events() calls event() in a loop to give paging tests a list of a chosen length. An organization
 * and its metrics belong together only when the caller passes the same id to org() and metrics().
 */
#pragma once

#include "diagnostics/DiagnosticsModel.h"
#include "store/Records.h"

#include <QDateTime>
#include <QUuid>

namespace diag {

inline const QDateTime kNow(QDate(2027, 1, 15), QTime(14, 30, 0), Qt::UTC);

// The default id is evaluated on each call, so two items made without one never share it.
inline Item org(const QString& name, const QUuid& id = QUuid::createUuid()) {
    Item it;
    it.id = id;
    it.name = name;
    it.clientID = "client";
    it.teamID = "team";
    it.keyID = "key";
    it.addedDate = kNow.addDays(-30);
    return it;
}

inline SyncAuditEvent event(const QString& organizationName, const QString& kind, const QString& severity,
                            const QString& message, const QString& details = {},
                            const QDateTime& at = kNow.addSecs(-60), std::optional<QUuid> orgID = std::nullopt) {
    SyncAuditEvent e;
    e.occurredAt = at;
    e.organizationID = orgID;
    e.organizationName = organizationName;
    e.eventKind = kind;
    e.severity = severity;
    e.message = message;
    e.details = details;
    return e;
}

inline OrganizationSyncMetrics metrics(const QUuid& id, std::optional<QDateTime> lastRun = std::nullopt,
                                       double duration = 0, qint64 lookups = 0) {
    OrganizationSyncMetrics m = OrganizationSyncMetrics::create(id, kNow.addSecs(-120));
    m.lastRunAt = lastRun;
    m.lastRunDurationSeconds = duration;
    // Giving a run time also marks that run as succeeded; a failed run has to be set on the
    // result.
    m.lastRunSucceeded = lastRun.has_value();
    m.lookupCount = lookups;
    return m;
}

// n events of one organization, newest first, one minute apart.
inline QList<SyncAuditEvent> events(int n, const QString& organization = "Acme") {
    QList<SyncAuditEvent> list;
    for (int i = 0; i < n; ++i)
        list.append(event(organization, "dashboardSyncStarted", "info", QStringLiteral("Event %1").arg(i), {},
                          kNow.addSecs(-60 * (i + 1))));
    return list;
}

} // namespace diag
