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
      m_network(new QNetworkAccessManager(this)) {
    // Never follow a redirect from https to plain http.
    m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

UpdateController::~UpdateController() = default;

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
    request.setTransferTimeout(kFeedTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("%1/%2").arg(QLatin1String(kAppName), m_currentVersion));
    // Over HTTP/1.1, where the feed's cap holds in memory (see CappedBody).
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // The reply belongs to the network manager, so it goes with this controller if that is destroyed first.
    QPointer<QNetworkReply> reply = m_network->get(request);
    // Cut off while it arrives: a feed past its limit is never held whole.
    const std::shared_ptr<CappedBody> feed = CappedBody::attach(reply.data(), kMaxFeedBytes);
    // Ends also when the reply goes without finishing, with this controller and its network manager.
    co_await ReplyEnd(reply.data());
    UpdateCheckResult result;
    if (feed->tooLarge()) {
        qCWarning(lcNetwork, "Update check failed: the feed is larger than 64 KiB");
        if (reply)
            reply->deleteLater();
        if (self)
            setChecking(false);
        result.error = QStringLiteral("The update feed could not be read.");
        co_return result;
    }
    if (!self || !reply) {
        result.error = QStringLiteral("The update check was cancelled.");
        co_return result;
    }
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcNetwork, "Update check failed: %s", qPrintable(reply->errorString()));
        result.error = reply->errorString();
    } else {
        feed->take(reply.data());
        if (feed->tooLarge())
            result.error = QStringLiteral("The update feed could not be read.");
        else
            result = evaluateUpdateFeed(feed->takeBody(), m_currentVersion);
    }
    setChecking(false);
    co_return result;
}

void UpdateController::checkForUpdates(QWidget* parent) {
    if (m_checking)
        return;
    [](QPointer<UpdateController> self, QPointer<QWidget> parent) -> QCoro::Task<> {
        const UpdateCheckResult result = co_await self->check();
        if (!self)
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
