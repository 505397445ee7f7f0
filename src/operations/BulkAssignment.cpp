#include "operations/BulkAssignment.h"

#include "api/MSPService.h"
#include "common/Clock.h"
#include "common/WorkTracker.h"
#include "operations/OrganizationWatch.h"
#include "operations/SerialNumbers.h"
#include "store/OrganizationCredentialStore.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QStringDecoder>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace {
constexpr std::chrono::milliseconds kGroupPause{300};
constexpr std::chrono::milliseconds kBatchPause{500};

const QString kActivityAssign = QStringLiteral("ASSIGN_DEVICES");
const QString kActivityUnassign = QStringLiteral("UNASSIGN_DEVICES");

QString skippedSentence(qsizetype unresolved) {
    return QStringLiteral("Skipped %1 device(s) whose assigned server could not be resolved.").arg(unresolved);
}

// One server's share of an unassign batch; groups keep the order in which their first device came.
struct ServerGroup {
    QString serverID;
    QStringList deviceIDs;
};

// What the batches came to, told once the last one is through.
struct RunTally {
    qsizetype failures = 0;
    qsizetype unresolved = 0;
    bool sentAny = false;
    // The organization was deleted while work was left: that work was not sent.
    bool cutShort = false;
    QStringList succeeded;

    void add(const RunTally& batch) {
        failures += batch.failures;
        unresolved += batch.unresolved;
        sentAny = sentAny || batch.sentAny;
        cutShort = cutShort || batch.cutShort;
        succeeded.append(batch.succeeded);
    }
};

// The sheet's status line, written only while the sheet is there.
using StatusLine = std::function<void(const QString&)>;

// The batch steps borrow the run's service and sleeper: the run awaits each step to its end, so both
// outlive it.
QCoro::Task<RunTally> assignBatch(MSPService* service, QStringList ids, QString serverID) {
    RunTally tally;
    tally.sentAny = true;
    const std::optional<QString> error = co_await service->performDeviceActivity(kActivityAssign, ids, serverID);
    if (error)
        tally.failures += ids.size();
    else
        tally.succeeded.append(ids);
    co_return tally;
}

// Unassigning goes to the server each device is assigned to: the batch is grouped by server first, asking
// the service where the device list does not say, then each group is sent on its own.
QCoro::Task<RunTally> unassignBatch(MSPService* service, Sleeper* sleeper, QList<MSPDevice> devices,
                                    QList<qsizetype> batch, StatusLine status) {
    status(QStringLiteral("Resolving assigned servers..."));
    RunTally tally;
    QList<ServerGroup> groups;
    const auto join = [&groups](const QString& server, const QString& deviceID) {
        for (ServerGroup& group : groups) {
            if (group.serverID == server) {
                group.deviceIDs.append(deviceID);
                return;
            }
        }
        groups.append(ServerGroup{server, {deviceID}});
    };
    for (qsizetype at : std::as_const(batch)) {
        const MSPDevice& device = devices.at(at);
        if (device.assignedServerId) {
            join(*device.assignedServerId, device.apiID);
        } else if (device.mdmStatus == QLatin1String("ASSIGNED")) {
            if (service->hasEnded()) {
                tally.cutShort = true; // the organization was deleted: none of this batch is sent
                co_return tally;
            }
            const QString deviceID = device.apiID;
            const AssignedServerLookupResult found = co_await service->lookupAssignedServer(deviceID, false);
            if (service->hasEnded()) {
                tally.cutShort = true; // a lookup cut off by the deletion is no server that could not be named
                co_return tally;
            }
            if (found.kind == AssignedServerLookupResult::Kind::Success)
                join(found.serverID, deviceID);
            else
                ++tally.unresolved; // assigned, but to a server nobody could name: reported at the end
        }
        // A device that is not assigned has nothing to be removed from.
    }
    if (groups.isEmpty()) {
        status(QStringLiteral("Unassign skipped: No devices in this batch had an assigned server ID."));
        co_return tally;
    }
    for (const ServerGroup& group : std::as_const(groups)) {
        if (service->hasEnded()) {
            tally.cutShort = true; // the organization was deleted: the groups left are not sent
            co_return tally;
        }
        status(QStringLiteral("Unassigning %1 device(s)...").arg(group.deviceIDs.size()));
        tally.sentAny = true;
        const std::optional<QString> error =
            co_await service->performDeviceActivity(kActivityUnassign, group.deviceIDs, group.serverID);
        if (error)
            tally.failures += group.deviceIDs.size();
        else
            tally.succeeded.append(group.deviceIDs);
        co_await sleeper->sleep(kGroupPause);
    }
    co_return tally;
}

// The closing words of a run whose organization was deleted before it ended: what the server accepted and
// what failed until then. Nothing is handed to a refetch: it would ask in the name of an organization that is
// gone.
QString deletedOutcomeText(const RunTally& tally) {
    QString text = kBulkOrganizationDeletedText;
    if (!tally.succeeded.isEmpty())
        text += QStringLiteral(" The server accepted %1 device operation(s).").arg(tally.succeeded.size());
    if (tally.failures > 0)
        text += QStringLiteral(" %1 device operation(s) failed.").arg(tally.failures);
    if (tally.cutShort)
        text += tally.sentAny ? QStringLiteral(" Nothing more was sent.") : QStringLiteral(" Nothing was sent.");
    if (tally.unresolved > 0)
        text += QLatin1Char(' ') + skippedSentence(tally.unresolved);
    return text;
}

// The run's closing words, and the hand-off of the devices it changed to the refetch.
void reportOutcome(QPointer<BulkAssignmentModel> model, const RunTally& tally, const QStringList& allIDs,
                   const BulkAssignmentModel::Completion& complete, const StatusLine& status) {
    if (tally.failures == 0) {
        if (!tally.sentAny) {
            // Every batch was skipped: nothing changed, so there is nothing to read again and no success.
            QString text =
                QStringLiteral("Nothing was unassigned: none of the matched devices had an assigned server ID.");
            if (tally.unresolved > 0)
                text += QLatin1Char(' ') + skippedSentence(tally.unresolved);
            status(text);
            return;
        }
        if (complete)
            complete(allIDs);
        if (tally.unresolved > 0) {
            // The sheet stays open so the skipped devices are not lost from sight.
            status(QStringLiteral("Completed. ") + skippedSentence(tally.unresolved));
            return;
        }
        if (model)
            emit model->dismissRequested();
        return;
    }

    if (!tally.succeeded.isEmpty() && complete) {
        QStringList distinct;
        QSet<QString> seen;
        for (const QString& id : tally.succeeded) {
            if (!seen.contains(id)) {
                seen.insert(id);
                distinct.append(id);
            }
        }
        complete(distinct);
    }
    QString text = QStringLiteral("Completed with %1 failed device operation(s). Review your credentials, DMS "
                                  "selection, and current assignment state, then retry.")
                       .arg(tally.failures);
    if (tally.unresolved > 0)
        text += QLatin1Char(' ') + skippedSentence(tally.unresolved);
    status(text);
}
} // namespace

QString bulkOperationLabel(BulkOperation operation) {
    return operation == BulkOperation::Assign ? QStringLiteral("Assign to Server") : QStringLiteral("Unassign Server");
}

BulkAssignmentModel::BulkAssignmentModel(const AppContext& context, Item item, QList<MDMServer> mdmServers,
                                         QList<MSPDevice> devices, Completion onOperationComplete, QObject* parent)
    : QObject(parent), m_context(context), m_item(std::move(item)), m_mdmServers(std::move(mdmServers)),
      m_devices(std::move(devices)), m_onOperationComplete(std::move(onOperationComplete)),
      m_organizationWatch(context.store, m_item.id, [this] { organizationRemoved(); }) {}

void BulkAssignmentModel::organizationRemoved() {
    // A run under way says it in its closing words, with what the server accepted until then.
    if (m_isProcessing)
        emit changed();
    else
        setStatusMessage(kBulkOrganizationDeletedText);
}

void BulkAssignmentModel::setOperation(BulkOperation operation) {
    if (operation == m_operation || isLocked())
        return;
    m_operation = operation;
    emit changed();
}

void BulkAssignmentModel::setSelectedServerID(const QString& id) {
    if (id == m_selectedServerID || isLocked())
        return;
    m_selectedServerID = id;
    emit changed();
}

void BulkAssignmentModel::setCsvText(const QString& text) {
    if (isLocked() || !m_serialCount.setText(text))
        return;
    emit changed();
}

void BulkAssignmentModel::setProcessing(bool processing) {
    m_isProcessing = processing;
    emit changed();
}

void BulkAssignmentModel::setProgress(double progress) {
    m_progress = progress;
    emit changed();
}

void BulkAssignmentModel::setStatusMessage(const QString& text) {
    m_statusMessage = text;
    emit changed();
}

bool BulkAssignmentModel::canStart() const {
    if (isLocked() || m_serialCount.count() == 0)
        return false;
    return m_operation != BulkOperation::Assign || !m_selectedServerID.isEmpty();
}

void BulkAssignmentModel::startBulkOperation() {
    performBulkOperation();
}

QCoro::Task<> BulkAssignmentModel::performBulkOperation() {
    if (!canStart())
        return []() -> QCoro::Task<> { co_return; }();
    return run(QPointer<BulkAssignmentModel>(this));
}

void BulkAssignmentModel::importFile(const QString& path) {
    if (isLocked())
        return;
    const QString name = QFileInfo(path).fileName();
    const auto refuse = [&](const QString& reason) {
        setStatusMessage(QStringLiteral("Couldn't import ") + name + QStringLiteral(": ") + reason);
    };
    QFile file(path);
    if (!QFileInfo(path).isFile()) {
        refuse(QStringLiteral("it is not a file."));
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        refuse(file.errorString());
        return;
    }
    // Read one byte past the limit instead of trusting the size reported before the read.
    const QByteArray bytes = file.read(kBulkImportLimitBytes + 1);
    if (bytes.size() > kBulkImportLimitBytes) {
        refuse(QStringLiteral("the file is larger than 10 MB."));
        return;
    }
    if (file.error() != QFileDevice::NoError) {
        refuse(file.errorString());
        return;
    }
    // Stateless: a sequence cut off at the end of the file counts as an error instead of being held back.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        refuse(QStringLiteral("the file is not UTF-8 text."));
        return;
    }
    setCsvText(text);
}

QCoro::Task<> BulkAssignmentModel::run(QPointer<BulkAssignmentModel> model) {
    // Everything the run needs is copied now: it goes on to its end even if the sheet is closed meanwhile,
    // and only writes the sheet's state while the sheet is there. The process waits for it.
    const WorkTracker::Token work = WorkTracker::process().begin();
    const AppContext ctx = model->m_context;
    const Item item = model->m_item;
    const BulkOperation operation = model->m_operation;
    const QString serverID = model->m_selectedServerID;
    const Completion complete = model->m_onOperationComplete;
    SyncCoordinator* coordinator = model->m_coordinator;
    Sleeper& sleeper = ctx.sleeper ? *ctx.sleeper : Sleeper::real();
    const StatusLine status = [model](const QString& text) {
        if (model)
            model->setStatusMessage(text);
    };
    // Deleted while the key is read, the organization has no key left to find: that is not a missing key.
    const OrganizationWatch organizationWatch(ctx.store, item.id);

    model->setProcessing(true);
    model->setProgress(0);

    OrganizationCredentialStore credentialStore(*ctx.secrets, *ctx.store);
    const CredentialsLookup lookup = co_await credentialStore.credentialsWithError(item);
    const std::optional<OrganizationCredentials>& credentials = lookup.credentials;
    if (!credentials || organizationWatch.isRemoved()) {
        if (model) {
            if (organizationWatch.isRemoved()) {
                RunTally nothingSent;
                nothingSent.cutShort = true;
                model->setStatusMessage(deletedOutcomeText(nothingSent));
            } else {
                // A keyring that could not be read (locked above all) is not a missing key: say what it is.
                model->setStatusMessage(lookup.keyringError.value_or(
                    QStringLiteral("Missing private key. Re-enter credentials for this organization.")));
            }
            model->setProcessing(false);
        }
        co_return;
    }
    MSPService service(*credentials, ctx.endpoints, ctx.sleeper, ctx.clock);
    service.endWithOrganization(*ctx.store);
    if (coordinator)
        service.setCoordinator(coordinator);

    // The sheet's lists as they stand after the credentials were read.
    const QList<MSPDevice> devices = model ? model->m_devices : QList<MSPDevice>();
    const QList<qsizetype> matched = model ? matchDevicesBySerial(devices, model->parsedSerials()) : QList<qsizetype>();
    if (matched.isEmpty()) {
        if (model) {
            model->setStatusMessage(
                QStringLiteral("Error: None of the entered serial numbers were found in your synced list."));
            model->setProcessing(false);
        }
        co_return;
    }

    QStringList allIDs;
    allIDs.reserve(matched.size());
    for (qsizetype at : matched)
        allIDs.append(devices.at(at).apiID);
    const qsizetype batchCount = (matched.size() + kBulkBatchSize - 1) / kBulkBatchSize;
    RunTally tally;

    for (qsizetype b = 0; b < batchCount; ++b) {
        // The organization was deleted: nothing more is sent in its name. A request under way when it was
        // is read to its answer and counted as the server answered it.
        if (service.hasEnded()) {
            tally.cutShort = true;
            break;
        }
        const qsizetype first = b * kBulkBatchSize;
        const qsizetype size = std::min(kBulkBatchSize, matched.size() - first);
        status(QStringLiteral("Processing batch %1 of %2...").arg(b + 1).arg(batchCount));
        RunTally batch;
        if (operation == BulkOperation::Assign)
            batch = co_await assignBatch(&service, allIDs.mid(first, size), serverID);
        else
            batch = co_await unassignBatch(&service, &sleeper, devices, matched.mid(first, size), status);
        tally.add(batch);
        if (model)
            model->setProgress(double(b + 1) / double(batchCount));
        if (tally.cutShort)
            break;
        co_await sleeper.sleep(kBatchPause);
    }

    if (model)
        model->setProcessing(false);
    // Deleted after its last request, the organization still gets nothing more: no refetch, no retry.
    if (organizationWatch.isRemoved() || service.hasEnded()) {
        status(deletedOutcomeText(tally));
        co_return;
    }
    reportOutcome(model, tally, allIDs, complete, status);
}
