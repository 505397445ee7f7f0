#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QMessageBox;
class QNetworkAccessManager;
class QWidget;

// True when `feedUrl` can be used as the update feed: a valid https address with a host that does not
// hold the placeholder "YOUR_SERVER". Anything else means updates are disabled.
bool isUsableUpdateFeed(const QString& feedUrl);

// What one check of the feed found.
struct UpdateCheckResult {
    enum class Outcome { UpToDate, UpdateAvailable, Failed };
    Outcome outcome = Outcome::Failed;
    QString latestVersion; // the feed's version (when read)
    QUrl releaseUrl;       // the page of the newer release (UpdateAvailable only)
    QString error;         // why the check failed (Failed only)
};

// Reads a feed document {"version": "1.2.3", "url": "https://..."} and compares it with `currentVersion`.
// The release page must be an https address; the program only ever links to it.
UpdateCheckResult evaluateUpdateFeed(const QByteArray& body, const QString& currentVersion);

// Tells the user the outcome of a check in an alert over `parent` (texts from the feed shown literally).
QMessageBox* presentUpdateCheckResult(QWidget* parent, const UpdateCheckResult& result, const QString& currentVersion);

// The update check behind "Check for Updates...". It only fetches a small feed document and offers a link
// to a newer release; it never downloads or runs anything. Exists only when a usable feed is configured.
class UpdateController : public QObject {
    Q_OBJECT
public:
    // Null (and an info log that updates are disabled) when `feedUrl` is not usable.
    static std::unique_ptr<UpdateController> create(const QString& feedUrl, QString currentVersion,
                                                    QObject* parent = nullptr);
    ~UpdateController() override;

    QUrl feedUrl() const { return m_feedUrl; }
    // A check can start now (none is running).
    bool canCheckForUpdates() const { return !m_checking; }

    // Fetches and evaluates the feed. While it runs, canCheckForUpdates() is false.
    QCoro::Task<UpdateCheckResult> check();
    // The user-initiated check: runs check() and tells the user the outcome in an alert over `parent`.
    void checkForUpdates(QWidget* parent);
    // How long a check waits while no byte of the feed moves (30 seconds unless set).
    void setTransferTimeout(int ms) { m_transferTimeoutMs = ms; }

signals:
    void canCheckForUpdatesChanged(bool canCheck);
    // The outcome of a user-initiated check, after its alert is shown.
    void checkFinished(const UpdateCheckResult& result);

private:
    UpdateController(QUrl feedUrl, QString currentVersion, QObject* parent);
    void setChecking(bool checking);

    QUrl m_feedUrl;
    QString m_currentVersion;
    QNetworkAccessManager* m_network = nullptr;
    bool m_checking = false;
    int m_transferTimeoutMs;
    bool m_ending = false; // being destroyed: a check that resumes now touches nothing of it
};
