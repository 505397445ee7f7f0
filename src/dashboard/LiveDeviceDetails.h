#pragma once

#include "api/MSPDevice.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <optional>

class DeviceDashboard;

// What a live row shows until its answer arrives.
inline const QString kInspectorLoading = QStringLiteral("Loading\u2026");
inline const QString kInspectorChecking = QStringLiteral("Checking\u2026");

// The live details of the one selected device, shown beside the table: activation lock, AppleCare
// coverage, the assignment date and the assigned DMS, read from the API when the device is selected. A found DMS name
// is written back into the device list, its cache entry and the index. Selecting anything else ends the load under way
// at its next step.
class LiveDeviceDetails : public QObject {
    Q_OBJECT
public:
    // `dashboard` owns the inspector and outlives it.
    explicit LiveDeviceDetails(DeviceDashboard& dashboard, QObject* parent = nullptr);

    QUuid requestToken() const { return m_requestToken; }
    const QString& realActivationLock() const { return m_realActivationLock; }
    const QString& realAppleCare() const { return m_realAppleCare; }
    const QString& realAssignmentDate() const { return m_realAssignmentDate; }
    const QString& realAssignedDMS() const { return m_realAssignedDMS; }
    // The DMS row: the live answer, or the device's known DMS text while a placeholder stands.
    QString dmsText(const MSPDevice& device) const;

    // Loads the details of `device`, or shows the placeholders for none (no or several devices selected).
    void show(const std::optional<MSPDevice>& device);

signals:
    void changed(); // the four live texts

private:
    void setTexts(const QString& text);
    static QCoro::Task<> load(QPointer<LiveDeviceDetails> inspector, MSPDevice device, QUuid token);

    DeviceDashboard& m_dashboard;
    QUuid m_requestToken = QUuid::createUuid();
    QString m_realActivationLock = kInspectorLoading;
    QString m_realAppleCare = kInspectorLoading;
    QString m_realAssignmentDate = kInspectorLoading;
    QString m_realAssignedDMS = kInspectorLoading;
};
