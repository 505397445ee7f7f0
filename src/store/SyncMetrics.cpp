/*
 * Alters stored sync metrics by a read, an edit in memory and an upsert inside one store
 * transaction. Each transaction lambda reports failure by returning false, and the caller gets the
 * result of the transaction. The updatedAt stamps come from the Clock passed in. Failures end in a
 * log warning; updateMetrics also keeps the records from before and after the edit outside its
 * lambda, so that its warning can spell out the lost change.
 */
#include "store/SyncMetrics.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "store/Store.h"

#include <QStringList>

namespace {
// Leaves updatedAt and the last-run fields alone; both resets stamp the record themselves.
void zeroCounters(OrganizationSyncMetrics& m) {
    m.rateLimit429Count = 0;
    m.lookupCount = 0;
    m.lookupSuccessCount = 0;
    m.lookupUnavailableCount = 0;
    m.lookupFailedCount = 0;
}

// What a change of the record amounts to, for the log line of a write that was lost: the last run it records and
// what it adds to each counter.
QString describeChange(const OrganizationSyncMetrics& before, const OrganizationSyncMetrics& after) {
    QStringList parts;
    // The three last-run fields are logged together as soon as one of them differs, with the
    // values of `after`.
    if (after.lastRunAt != before.lastRunAt || after.lastRunDurationSeconds != before.lastRunDurationSeconds ||
        after.lastRunSucceeded != before.lastRunSucceeded)
        parts.append(
            QStringLiteral("last run at %1 (%2 s, %3)")
                .arg(after.lastRunAt ? after.lastRunAt->toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("none"),
                     QString::number(after.lastRunDurationSeconds),
                     after.lastRunSucceeded ? QStringLiteral("succeeded") : QStringLiteral("failed")));
    // A counter left out of this table would be missing from the log line of a lost write.
    const struct {
        const char* name;
        qint64 OrganizationSyncMetrics::*field;
    } counters[] = {
        {"lookupCount", &OrganizationSyncMetrics::lookupCount},
        {"lookupSuccessCount", &OrganizationSyncMetrics::lookupSuccessCount},
        {"lookupUnavailableCount", &OrganizationSyncMetrics::lookupUnavailableCount},
        {"lookupFailedCount", &OrganizationSyncMetrics::lookupFailedCount},
        {"rateLimit429Count", &OrganizationSyncMetrics::rateLimit429Count},
    };
    // Unchanged counters are skipped. Going from 10 to 13 gives "+3"; going from 4 to 0 gives
    // "-4", as a negative number brings its own sign.
    for (const auto& c : counters)
        if (const qint64 added = after.*c.field - before.*c.field)
            parts.append(QStringLiteral("%1 %2%3")
                             .arg(QLatin1String(c.name), added > 0 ? QStringLiteral("+") : QString())
                             .arg(added));
    return parts.isEmpty() ? QStringLiteral("no change") : parts.join(QStringLiteral(", "));
}
} // namespace

bool updateMetrics(Store& store, const Clock& clock, const QUuid& organizationID, const char* operation,
                   const std::function<void(OrganizationSyncMetrics&)>& change) {
    // Stays empty until the row has been read, which is how the failure branch below tells a
    // failed read from a failed write.
    std::optional<OrganizationSyncMetrics> before;
    OrganizationSyncMetrics after;
    const bool saved = store.transact(QString::fromLatin1(operation), [&] {
        bool ok = false;
        std::optional<OrganizationSyncMetrics> row = store.metricsFor(organizationID, &ok);
        if (!ok) {
            qCWarning(lcData, "Metrics write skipped (%s): the existing row could not be read", operation);
            return false;
        }
        before = row.value_or(OrganizationSyncMetrics::create(organizationID, clock.now()));
        after = *before;
        change(after);
        // Stamped after `change`, so a value that `change` puts here does not last.
        after.updatedAt = clock.now();
        return store.upsertMetrics(after);
    });
    if (!saved) {
        // Nothing was read: what the change adds to a fresh record is what it would have added.
        if (!before) {
            // `before` is set ahead of the call in the lambda, so `change` has not run yet when it
            // is empty.
            before = OrganizationSyncMetrics::create(organizationID, clock.now());
            after = *before;
            change(after);
        }
        qCWarning(lcData, "Sync metrics not saved (%s) for organization %s: %s", operation,
                  qPrintable(organizationID.toString(QUuid::WithoutBraces)),
                  qPrintable(describeChange(*before, after)));
    }
    return saved;
}

bool resetCounters(Store& store, const Clock& clock, const QUuid& organizationID) {
    const bool reset = store.transact(QString::fromLatin1(kResetCounters), [&] {
        bool ok = false;
        std::optional<OrganizationSyncMetrics> row = store.metricsFor(organizationID, &ok);
        // A failed read returns false; a missing row returns true, so having nothing to reset
        // counts as success and logs no warning.
        if (!ok || !row)
            return ok;
        zeroCounters(*row);
        row->updatedAt = clock.now();
        return store.upsertMetrics(*row);
    });
    if (!reset)
        qCWarning(lcData, "Sync metrics not saved (%s) for organization %s: the counters were not reset",
                  kResetCounters, qPrintable(organizationID.toString(QUuid::WithoutBraces)));
    return reset;
}

bool resetAllCounters(Store& store, const Clock& clock) {
    const bool reset = store.transact(QString::fromLatin1(kResetAllCounters), [&] {
        std::optional<QList<OrganizationSyncMetrics>> rows = store.metrics();
        // No list means the read failed; an empty list passes through the loop and succeeds.
        if (!rows)
            return false;
        for (OrganizationSyncMetrics& m : *rows) {
            zeroCounters(m);
            m.updatedAt = clock.now();
            // The first failed upsert ends the loop and fails the whole reset, rows already
            // upserted included.
            if (!store.upsertMetrics(m))
                return false;
        }
        return true;
    });
    if (!reset)
        qCWarning(lcData, "Sync metrics not saved (%s): no organization's counters were reset", kResetAllCounters);
    return reset;
}
