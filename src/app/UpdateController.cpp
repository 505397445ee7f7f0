#include "app/UpdateController.h"

#include "api/HttpExchange.h"
#include "common/AppId.h"
#include "common/Log.h"
#include "ui/Alerts.h"
#include "ui/PlainText.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <QPushButton>
#include <QVersionNumber>
#include <memory>

namespace {
// A feed is a few hundred bytes; anything far larger is not a feed.
constexpr qint64 kMaxFeedBytes = 64 * 1024;
constexpr int kFeedTimeoutMs = 30'000;

bool isHttpsAddress(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}
} // namespace

bool isUsableUpdateFeed(const QString& feedUrl) {
    if (feedUrl.isEmpty() || feedUrl.contains(QLatin1String("YOUR_SERVER")))
        return false;
    return isHttpsAddress(QUrl(feedUrl, QUrl::StrictMode));
}

UpdateCheckResult evaluateUpdateFeed(const QByteArray& body, const QString& currentVersion) {
    UpdateCheckResult result;
    const QString unreadable = QStringLiteral("The update feed could not be read.");
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        result.error = unreadable;
        return result;
    }
    const QJsonObject feed = doc.object();
    const QString latestText = feed.value(QLatin1String("version")).toString().trimmed();
    const QVersionNumber latest = QVersionNumber::fromString(latestText);
    const QVersionNumber current = QVersionNumber::fromString(currentVersion);
    if (latest.isNull()) {
        result.error = unreadable;
        return result;
    }
    result.latestVersion = latestText;
    if (QVersionNumber::compare(latest.normalized(), current.normalized()) <= 0) {
        result.outcome = UpdateCheckResult::Outcome::UpToDate;
        return result;
    }
    const QUrl page(feed.value(QLatin1String("url")).toString(), QUrl::StrictMode);
    if (!isHttpsAddress(page)) {
        // Only ever point the user at a secure page; a feed offering anything else is treated as broken.
        result.error = QStringLiteral("The update feed names no secure release page.");
        return result;
    }
    result.outcome = UpdateCheckResult::Outcome::UpdateAvailable;
    result.releaseUrl = page;
    return result;
}

std::unique_ptr<UpdateController> UpdateController::create(const QString& feedUrl, QString currentVersion,
                                                           QObject* parent) {
    if (!isUsableUpdateFeed(feedUrl)) {
        qCInfo(lcGeneral, "Software updates are disabled: no valid update-feed address is configured");
        return nullptr;
    }
    return std::unique_ptr<UpdateController>(
        new UpdateController(QUrl(feedUrl, QUrl::StrictMode), std::move(currentVersion), parent));
}

UpdateController::UpdateController(QUrl feedUrl, QString currentVersion, QObject* parent)
    : QObject(parent), m_feedUrl(std::move(feedUrl)), m_currentVersion(std::move(currentVersion)),
      m_network(new QNetworkAccessManager(this)), m_transferTimeoutMs(kFeedTimeoutMs) {
    // Never follow a redirect from https to plain http.
    m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

UpdateController::~UpdateController() {
    // A check still awaiting the feed ends here, with its frames, rather than on a later turn of the event
    // loop: the controller goes with the application once that loop has ended for good. Aborting a reply
    // finishes it at once, and the check, seeing the controller go, touches nothing of it.
    m_ending = true;
    const QList<QNetworkReply*> replies = m_network->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly);
    for (QNetworkReply* reply : replies)
        reply->abort();
}

void UpdateController::setChecking(bool checking) {
    if (m_checking == checking)
        return;
    m_checking = checking;
    emit canCheckForUpdatesChanged(!checking);
}

QCoro::Task<UpdateCheckResult> UpdateController::check() {
    QPointer<UpdateController> self(this);
    setChecking(true);
    QNetworkRequest request(m_feedUrl);
    request.setTransferTimeout(m_transferTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("%1/%2").arg(QLatin1String(kAppName), m_currentVersion));
    // Over HTTP/1.1, where the feed's cap holds in memory (see CappedBody).
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    CappedBody::offerEncodings(request);
    // The reply belongs to the network manager, so it goes with this controller if that is destroyed first.
    QPointer<QNetworkReply> reply = m_network->get(request);
    // Cut off while it arrives: a feed past its limit is never held whole.
    const std::shared_ptr<CappedBody> feed = CappedBody::attach(reply.data(), kMaxFeedBytes);
    // Ends also when the reply goes without finishing, and when this controller goes (see the destructor).
    co_await ReplyEnd(reply.data());
    UpdateCheckResult result;
    if (reply)
        reply->deleteLater();
    if (!self || self->m_ending || !reply) {
        result.error = QStringLiteral("The update check was cancelled.");
        co_return result;
    }
    setChecking(false);
    // A feed that cannot be read is told in the same words whatever broke; what broke goes to the log.
    const auto unreadable = [](const QString& why) {
        qCWarning(lcNetwork, "Update check failed: %s", qPrintable(why));
        UpdateCheckResult failed;
        failed.error = QStringLiteral("The update feed could not be read.");
        return failed;
    };
    // Past the cap or undecodable, the reply was aborted here: its error is that abort.
    if (!feed->tooLarge() && !feed->undecodable() && reply->error() != QNetworkReply::NoError) {
        // A server that answered with another status (401, 404, 500, ...) sent no feed; a connection that
        // failed is told as the network layer tells it.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            co_return unreadable(reply->errorString());
        qCWarning(lcNetwork, "Update check failed: %s", qPrintable(reply->errorString()));
        // The reply is cancelled here only by its time-out (a controller that goes was handled above): Qt's
        // "Operation canceled" would tell the user something else.
        result.error = reply->error() == QNetworkReply::OperationCanceledError
                           ? QStringLiteral("The update check timed out.")
                           : reply->errorString();
        co_return result;
    }
    feed->take(reply.data());
    feed->finish();
    if (feed->tooLarge())
        co_return unreadable(QStringLiteral("the feed is larger than 64 KiB"));
    if (feed->undecodable())
        co_return unreadable(QStringLiteral("the feed could not be decompressed: %1").arg(feed->undecodableReason()));
    co_return evaluateUpdateFeed(feed->takeBody(), m_currentVersion);
}

void UpdateController::checkForUpdates(QWidget* parent) {
    if (m_checking)
        return;
    [](QPointer<UpdateController> self, QPointer<QWidget> parent) -> QCoro::Task<> {
        const UpdateCheckResult result = co_await self->check();
        if (!self || self->m_ending)
            co_return;
        presentUpdateCheckResult(parent, result, self->m_currentVersion);
        emit self->checkFinished(result);
    }(QPointer<UpdateController>(this), QPointer<QWidget>(parent));
}

QMessageBox* presentUpdateCheckResult(QWidget* parent, const UpdateCheckResult& result, const QString& currentVersion) {
    const QString appName = QString::fromLatin1(kAppName);
    switch (result.outcome) {
    case UpdateCheckResult::Outcome::Failed:
        return showAlert(parent, QStringLiteral("Update Check Failed"), result.error);
    case UpdateCheckResult::Outcome::UpToDate: {
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("You\u2019re Up to Date"),
                                    QStringLiteral("You\u2019re Up to Date"), QMessageBox::Ok, parent);
        box->setInformativeText(QStringLiteral("%1 %2 is the newest version available.").arg(appName, currentVersion));
        makePlainText(box);
        widenAlert(box);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return box;
    }
    case UpdateCheckResult::Outcome::UpdateAvailable: {
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Update Available"),
                                    QStringLiteral("%1 %2 is available").arg(appName, result.latestVersion),
                                    QMessageBox::NoButton, parent);
        box->setInformativeText(QStringLiteral("You have version %1. The release page has the download and "
                                               "what changed.")
                                    .arg(currentVersion));
        // The version text comes from the feed.
        makePlainText(box);
        widenAlert(box);
        QPushButton* open = box->addButton(QStringLiteral("Open Release Page"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [box, open, url = result.releaseUrl](int) {
            if (box->clickedButton() == open)
                QDesktopServices::openUrl(url);
        });
        box->open();
        return box;
    }
    }
    return nullptr;
}
