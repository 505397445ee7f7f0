#pragma once

#include "api/MSPDevice.h"
#include "common/AppContext.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class Store;

inline constexpr const char* kCredentialsMissingMessage = "Credentials missing. Refresh skipped.";
inline constexpr const char* kRefreshErrorMessage = "Refresh failed with error.";
// The reason given when the index and cache rewrite could not be completed.
inline constexpr const char* kIndexRewriteFailedText = "The device index and DMS cache could not be rewritten.";

struct OrganizationRefreshOptions {
    // The one-second pause before each device page; only the benchmark turns it off.
    bool pagePacing = true;
};

// Refreshes one organization without its dashboard: credentials, a REST client of its own, all device
// pages, the server list, then the index and cache rewrite; the run lands in the organization's metrics
// ("recordSyncRun") and a failure in the audit trail. True when both lists were read and the rewrite was
// committed. An organization that no longer exists is not refreshed and answers false without a trace.
QCoro::Task<bool> refreshOrganization(AppContext context, Item organization, OrganizationRefreshOptions options = {});

// Rewrites the organization's index and DMS-cache rows from fresh lists, in one transaction: index rows for
// every device (the DMS name from `servers`, else "-"), cache rows ("mapping") for assigned devices whose
// server the list names, and no row of either kind for devices no longer listed. An assigned device listed
// without any server id keeps its cache row as it is, and its index row shows that row's name (else "-");
// every other device without a listed server loses its row. None on success, else the reason; then
// nothing was written.
std::optional<QString> indexOrganizationDevices(Store& store, const Item& organization, QList<MSPDevice> devices,
                                                const QList<MDMServer>& servers, const QDateTime& now);
