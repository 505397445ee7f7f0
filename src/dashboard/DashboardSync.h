#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

class DeviceDashboard;

// The sync of a dashboard: one complete run reads the organization's devices and servers, puts them into
// the dashboard's device list, reconciles the DMS cache and the device index, and writes the run's metrics
// and audit events. A run superseded by another organization still finishes its store writes for its own
// organization, but touches no dashboard state and raises no alert.
class DashboardSync : public QObject {
    Q_OBJECT
public:
    // `dashboard` owns the sync and outlives it.
    explicit DashboardSync(DeviceDashboard& dashboard, QObject* parent = nullptr);

    bool isLoading() const { return m_activeRuns > 0; }
    const QString& syncStatusText() const { return m_syncStatusText; }

    // One complete run for the organization shown when it starts; never throws.
    QCoro::Task<> run();
    // Starts a run without waiting for it (the Sync button).
    void start();

    // Another organization is shown: the runs under way no longer count, without a word yet...
    void forgetRuns();
    // ...said once the new organization's run has begun.
    void announceLoading() { emit loadingChanged(); }

signals:
    void loadingChanged(); // isLoading, syncStatusText
    // Each progress text as it is shown, in order.
    void syncStatusTextChanged(const QString& text);
    // A current run begins: an earlier run's error message no longer stands.
    void runStarting();
    // A current run has put its reworked list in place; the run is still loading.
    void listSettled();

private:
    friend struct DashboardRun; // the benchmarks drive a run's steps without the network
    void beginRun();
    void endRun();
    void setSyncStatusText(const QString& text);
    static QCoro::Task<> runFor(QPointer<DashboardSync> sync, quint64 generation);

    DeviceDashboard& m_dashboard;
    int m_activeRuns = 0;
    QString m_syncStatusText = QStringLiteral("Loading...");
};
