#include "store/SyncMetrics.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "store/Store.h"

namespace {
void zeroCounters(OrganizationSyncMetrics& m) {
    m.rateLimit429Count = 0;
    m.lookupCount = 0;
    m.lookupSuccessCount = 0;
    m.lookupUnavailableCount = 0;
    m.lookupFailedCount = 0;
}
} // namespace

bool updateMetrics(Store& store, const Clock& clock, const QUuid& organizationID, const char* operation,
                   const std::function<void(OrganizationSyncMetrics&)>& change) {
    return store.transact(QString::fromLatin1(operation), [&] {
        bool ok = false;
        std::optional<OrganizationSyncMetrics> row = store.metricsFor(organizationID, &ok);
        if (!ok) {
            qCWarning(lcData, "Metrics write skipped (%s): the existing row could not be read", operation);
            return false;
        }
        OrganizationSyncMetrics m = row.value_or(OrganizationSyncMetrics::create(organizationID, clock.now()));
        change(m);
        m.updatedAt = clock.now();
        return store.upsertMetrics(m);
    });
}

bool resetCounters(Store& store, const Clock& clock, const QUuid& organizationID) {
    return store.transact(QString::fromLatin1(kResetCounters), [&] {
        bool ok = false;
        std::optional<OrganizationSyncMetrics> row = store.metricsFor(organizationID, &ok);
        if (!ok || !row)
            return ok;
        zeroCounters(*row);
        row->updatedAt = clock.now();
        return store.upsertMetrics(*row);
    });
}

bool resetAllCounters(Store& store, const Clock& clock) {
    return store.transact(QString::fromLatin1(kResetAllCounters), [&] {
        std::optional<QList<OrganizationSyncMetrics>> rows = store.metrics();
        if (!rows)
            return false;
        for (OrganizationSyncMetrics& m : *rows) {
            zeroCounters(m);
            m.updatedAt = clock.now();
            if (!store.upsertMetrics(m))
                return false;
        }
        return true;
    });
}
