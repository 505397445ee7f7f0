#include "refresh/OrganizationRefresh.h"

#include "api/MSPError.h"
#include "api/MSPService.h"
#include "common/Clock.h"
#include "common/Log.h"
#include "dashboard/DMSCache.h"
#include "dashboard/DashboardFilters.h"
#include "dashboard/DeviceIndex.h"
#include "store/AuditTrail.h"
#include "store/OrganizationCredentialStore.h"
#include "store/Store.h"
#include "store/SyncMetrics.h"

#include <QHash>
#include <QSet>

#include <memory>

namespace {
void recordRun(const AppContext& ctx, const QUuid& organizationID, const QDateTime& start, bool succeeded) {
    const QDateTime end = ctx.clock->now();
    updateMetrics(*ctx.store, *ctx.clock, organizationID, kRecordSyncRun, [&](OrganizationSyncMetrics& m) {
        m.lastRunAt = end;
        m.lastRunDurationSeconds = double(start.msecsTo(end)) / 1000.0;
        m.lastRunSucceeded = succeeded;
    });
}

void writeFailure(const AppContext& ctx, const Item& organization, const char* kind, const char* message,
                  const QString& details) {
    // An organization deleted meanwhile gets no new events: its trail went with it.
    if (!ctx.store->organizationExists(organization.id))
        return;
    writeAuditEvent(*ctx.store, *ctx.settings, *ctx.clock,
                    makeAuditEvent(organization.id, organization.name, QLatin1String(kind), QStringLiteral("error"),
                                   QLatin1String(message), details));
}

bool fail(const AppContext& ctx, const Item& organization, const QDateTime& start, const char* kind,
          const char* message, const QString& details) {
    recordRun(ctx, organization.id, start, false);
    writeFailure(ctx, organization, kind, message, details);
    return false;
}
} // namespace

std::optional<QString> indexOrganizationDevices(Store& store, const Item& organization, QList<MSPDevice> devices,
                                                const QList<MDMServer>& servers, const QDateTime& now) {
    QHash<QString, QString> serverNames;
    serverNames.reserve(servers.size());
    for (const MDMServer& s : servers) {
        if (!serverNames.contains(s.id))
            serverNames.insert(s.id, s.name);
    }
    const QString mapping = QStringLiteral("mapping");
    const bool ok = store.transact(QStringLiteral("refreshOrganizationIndex"), [&] {
        const std::optional<QStringList> cached = store.dmsCacheDeviceAPIIDs(organization.id);
        if (!cached)
            return false;
        // A device list names an assigned device's server only as a link, so an assigned device without a
        // server id is not known to have lost its server: the name a lookup or an assignment stored for it
        // is kept, and the index shows it. Only rows that exist for such devices are read.
        if (!cached->isEmpty()) {
            QSet<QString> unnamed;
            for (const MSPDevice& d : std::as_const(devices)) {
                if (isAssigned(d) && !d.assignedServerId)
                    unnamed.insert(d.apiID);
            }
            QStringList named; // of those, the ones with a row
            for (const QString& apiID : *cached)
                if (unnamed.contains(apiID))
                    named.append(apiID);
            if (!named.isEmpty()) {
                // When most rows are wanted, one read of all of them costs less than reading them by id.
                const std::optional<QList<DeviceDMSCacheEntry>> rows =
                    named.size() * 2 > cached->size() ? store.dmsCacheEntries(organization.id)
                                                      : store.dmsCacheEntries(organization.id, named);
                if (!rows)
                    return false;
                QHash<QString, QString> cachedNames;
                cachedNames.reserve(rows->size());
                for (const DeviceDMSCacheEntry& e : *rows)
                    cachedNames.insert(e.deviceAPIID, e.assignedServerName); // store order: the later row wins
                for (MSPDevice& d : devices) {
                    if (!isAssigned(d) || d.assignedServerId)
                        continue;
                    const QString name = cachedNames.value(d.apiID);
                    if (!name.isEmpty())
                        d.liveDMS = name;
                }
            }
        }
        // The index rules agree with the dashboard's pruning rewrite: the kept cached name, else the server
        // list's name, else "-". A failed read of the existing rows fails the whole rewrite instead of
        // duplicating rows.
        if (!updateGlobalDeviceIndex(store, organization, devices, servers, true, now))
            return false;
        // Entries are written a slice at a time, so a large organization never holds all of them at once. A
        // device listed twice is written as listed and its later listing decides, as in the index.
        constexpr qsizetype kSlice = 5000;
        QSet<QString> kept; // devices that end with an entry
        kept.reserve(devices.size());
        QStringList dropped; // written for an earlier listing, refused by a later one
        QList<DeviceDMSCacheEntry> slice;
        slice.reserve(kSlice);
        for (const MSPDevice& d : std::as_const(devices)) {
            if (isAssigned(d) && !d.assignedServerId) {
                kept.insert(d.apiID); // its row stays as it is, or it stays without one
                continue;
            }
            const auto name = d.mdmStatus == QLatin1String("ASSIGNED") && d.assignedServerId
                                  ? serverNames.constFind(*d.assignedServerId)
                                  : serverNames.constEnd();
            if (name == serverNames.constEnd()) {
                if (kept.remove(d.apiID))
                    dropped.append(d.apiID);
                continue;
            }
            DeviceDMSCacheEntry e;
            e.organizationID = organization.id;
            e.deviceAPIID = d.apiID;
            e.serialNumber = d.serialNumber;
            e.assignedServerID = d.assignedServerId;
            e.assignedServerName = *name;
            e.resolvedAt = now;
            e.resolutionSource = mapping;
            e.needsRefresh = false;
            slice.append(std::move(e));
            kept.insert(d.apiID);
            if (slice.size() == kSlice) {
                if (!store.upsertDmsCacheEntries(slice))
                    return false;
                slice.clear();
            }
        }
        if (!slice.isEmpty() && !store.upsertDmsCacheEntries(slice))
            return false;
        for (const QString& apiID : std::as_const(dropped)) {
            if (!kept.contains(apiID) && !store.deleteDmsCacheEntry(organization.id, apiID))
                return false;
        }
        for (const QString& apiID : *cached) {
            if (!kept.contains(apiID) && !store.deleteDmsCacheEntry(organization.id, apiID))
                return false;
        }
        return true;
    });
    if (!ok) {
        qCWarning(lcData, "Organization refresh: the index and cache rewrite was not committed");
        return QString::fromLatin1(kIndexRewriteFailedText);
    }
    return std::nullopt;
}

QCoro::Task<bool> refreshOrganization(AppContext ctx, Item organization, OrganizationRefreshOptions options) {
    if (!ctx.store->organizationExists(organization.id))
        co_return false;
    const QDateTime start = ctx.clock->now();
    OrganizationCredentialStore credentialStore(*ctx.secrets, *ctx.store);
    const CredentialsLookup lookup = co_await credentialStore.credentialsWithError(organization);
    const std::optional<OrganizationCredentials>& credentials = lookup.credentials;
    // A keyring that could not be read (locked above all) says so in the event's details.
    if (!credentials)
        co_return fail(ctx, organization, start, "organizationCredentialsMissing", kCredentialsMissingMessage,
                       lookup.keyringError.value_or(QString()));

    // A client of its own, so this refresh obtains its own access token.
    auto service = std::make_unique<MSPService>(*credentials, ctx.endpoints, ctx.sleeper, ctx.clock);
    service->endWithOrganization(*ctx.store);
    service->setPagePacing(options.pagePacing);
    QList<MSPDevice> devices;
    QList<MDMServer> servers;
    std::optional<QString> error;
    try {
        devices = co_await service->fetchAllDevices();
        servers = co_await service->fetchMDMServers();
    } catch (...) {
        error = apiErrorText(std::current_exception());
    }
    const bool deleted = service->hasEnded();
    service.reset();
    if (deleted)
        co_return false; // deleted while its lists were read: it was asked nothing more, and nothing is written
    if (error) {
        qCWarning(lcSync, "Organization refresh failed: %s", qUtf8Printable(*error));
        co_return fail(ctx, organization, start, "organizationRefreshError", kRefreshErrorMessage, *error);
    }
    if (!ctx.store->organizationExists(organization.id))
        co_return false; // deleted while its lists were read: nothing of it is written again

    if (const std::optional<QString> reason =
            indexOrganizationDevices(*ctx.store, organization, std::move(devices), servers, ctx.clock->now()))
        co_return fail(ctx, organization, start, "organizationRefreshError", kRefreshErrorMessage, *reason);
    recordRun(ctx, organization.id, start, true);
    co_return true;
}
