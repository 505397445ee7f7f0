/*
 * Serves the notification interface inside the test process: a registered object's slots answer
 * the D-Bus calls, while the test reads the recorded calls and changes the advertised capabilities
 * through the public fields.
 */
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// A stand-in for the desktop's notification daemon.
class FakeNotificationDaemon : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Received {
        QString appName;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
    };
    QList<Received> received;
    QStringList capabilities{QStringLiteral("body")};
    bool silent = false; // never answers

public slots:
    QStringList GetCapabilities(const QDBusMessage& message) {
        // Marking the reply as delayed keeps QtDBus from sending the returned list, and nothing
        // sends one later, so the caller waits until its own timeout.
        if (silent)
            message.setDelayedReply(true);
        return capabilities;
    }
    uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        received.append({appName, replacesId, icon, summary, body, actions, hints, timeout});
        // The id is the count after appending, so the first is 1 and 0 is not handed out.
        return uint(received.size());
    }
    QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion) {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        protocolVersion = QStringLiteral("1.2");
        return QStringLiteral("fake");
    }
};
