#pragma once

#include <QObject>
#include <QString>

// What the dashboard's progress sheet shows while a run of the device operations works through the shown
// devices (the live DMS-name lookup, the CSV export): whether it is shown, how far the run is and its
// status text; the sheet's "Cancel"; and the closing text of the last live lookup, which stays readable
// after the sheet has closed. Runs write it only while their dashboard still shows their organization.
class OperationProgress : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isGenerating() const { return m_generating; }
    // Shows or hides the sheet. Opening the sheet clears an earlier cancel request and starts a new opening.
    void setGenerating(bool generating);
    // Counts the openings of the sheet: a run that finds another number than the one it opened has been
    // cancelled, even when a newer run has opened the sheet again meanwhile.
    quint64 opening() const { return m_opening; }
    double progress() const { return m_progress; }
    void setProgress(double progress);
    const QString& statusText() const { return m_statusText; }
    void setStatusText(const QString& text);
    // The sheet's "Cancel": closes the sheet; a run that reads the flag stops before its next step.
    bool isCancelled() const { return m_cancelled; }
    void requestCancel();
    // Closes the sheet and clears its status text when it still shows `opening`; a newer opening stays.
    void close(quint64 opening);
    // A closing text of the last live lookup; empty when none.
    const QString& liveLookupNotice() const { return m_liveLookupNotice; }
    void setLiveLookupNotice(const QString& text);

signals:
    void changed();

private:
    bool m_generating = false;
    double m_progress = 0;
    QString m_statusText;
    bool m_cancelled = false;
    quint64 m_opening = 0;
    QString m_liveLookupNotice;
};
