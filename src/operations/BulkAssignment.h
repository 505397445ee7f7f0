#pragma once

#include "api/MSPDevice.h"
#include "common/AppContext.h"
#include "operations/OrganizationWatch.h"
#include "operations/SerialNumbers.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class SyncCoordinator;

// The bulk action; its label is the text of its segment in the sheet.
enum class BulkOperation { Assign, Unassign };
QString bulkOperationLabel(BulkOperation operation); // "Assign to Server", "Unassign Server"

inline const QString kBulkInitialStatus = QStringLiteral("Paste Serial Numbers (one per line) or Upload CSV");
// The status line once the organization is deleted; a run under way then adds what the server accepted.
inline const QString kBulkOrganizationDeletedText = QStringLiteral("The organization was deleted.");
inline constexpr qsizetype kBulkBatchSize = 200;
// Imports above this size are refused instead of being loaded into the editor.
inline constexpr qint64 kBulkImportLimitBytes = 10 * 1024 * 1024;

// The state of the bulk-assignment sheet and its run, without widgets. The sheet shows it and forwards
// the user's edits; the run sends the assignment activities in batches of 200 and hands the devices it
// changed to `onOperationComplete` (the dashboard's refetch). Built fresh each time the sheet opens.
class BulkAssignmentModel : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(QStringList)>;

    BulkAssignmentModel(const AppContext& context, Item item, QList<MDMServer> mdmServers, QList<MSPDevice> devices,
                        Completion onOperationComplete, QObject* parent = nullptr);

    const Item& item() const { return m_item; }
    const QList<MDMServer>& mdmServers() const { return m_mdmServers; }
    const QList<MSPDevice>& devices() const { return m_devices; }

    BulkOperation operation() const { return m_operation; }
    void setOperation(BulkOperation operation);
    // Empty: none chosen ("Select a DMS...").
    const QString& selectedServerID() const { return m_selectedServerID; }
    void setSelectedServerID(const QString& id);
    // Every change of the text counts the serial numbers again, from the part that changed.
    const QString& csvText() const { return m_serialCount.text(); }
    void setCsvText(const QString& text);
    qsizetype parsedSerialCount() const { return m_serialCount.count(); }
    // The serial numbers in order; parsed when asked for (by the run), not on each keystroke.
    QStringList parsedSerials() const { return parseSerialNumbers(m_serialCount.text()); }

    bool isProcessing() const { return m_isProcessing; }
    // The organization was deleted (in any window): the sheet offers nothing more to run or edit.
    bool isOrganizationDeleted() const { return m_organizationWatch.isRemoved(); }
    double progress() const { return m_progress; }
    const QString& statusMessage() const { return m_statusMessage; }

    // Whether the primary button may be pressed.
    bool canStart() const;
    // The primary button: starts the run and returns at once.
    void startBulkOperation();
    // One run to its end; sends nothing when the start conditions do not hold.
    QCoro::Task<> performBulkOperation();

    // Replaces the text with a file's contents. A file that cannot be read, is larger than 10 MB or is not
    // UTF-8 leaves the text unchanged and says why in the status line.
    void importFile(const QString& path);

    // Lookups report to this coordinator instead of the process-wide one (tests).
    void setCoordinator(SyncCoordinator* coordinator) { m_coordinator = coordinator; }

signals:
    void changed();
    // A run ended without failures: the sheet closes.
    void dismissRequested();

private:
    static QCoro::Task<> run(QPointer<BulkAssignmentModel> model);
    void organizationRemoved();
    // Nothing of the input may change: a run holds it, or there is no organization left to run it for.
    bool isLocked() const { return m_isProcessing || isOrganizationDeleted(); }
    void setProcessing(bool processing);
    void setProgress(double progress);
    void setStatusMessage(const QString& text);

    AppContext m_context;
    Item m_item;
    QList<MDMServer> m_mdmServers;
    QList<MSPDevice> m_devices;
    Completion m_onOperationComplete;
    BulkOperation m_operation = BulkOperation::Assign;
    QString m_selectedServerID;
    SerialNumberCount m_serialCount;
    bool m_isProcessing = false;
    double m_progress = 0;
    QString m_statusMessage = kBulkInitialStatus;
    SyncCoordinator* m_coordinator = nullptr;
    OrganizationWatch m_organizationWatch;
};
