#pragma once

#include "api/MSPDevice.h"

#include <QList>
#include <QStackedWidget>
#include <QStringList>

class QLabel;
class QListWidget;

// The "DMS Servers" tab: one row per server with its device count, or a note when the organization has
// no servers.
class DMSServersPage : public QStackedWidget {
    Q_OBJECT
public:
    explicit DMSServersPage(QWidget* parent = nullptr);

    // The rows anew; a server without a count (a sync still under way) shows 0 until showCounts.
    void showServers(const QList<MDMServer>& servers, const QList<qsizetype>& counts);
    // Counts change far more often than the servers: only the count texts are set again.
    void showCounts(const QList<qsizetype>& counts);

private:
    QListWidget* m_servers = nullptr;
    QList<QLabel*> m_serverCounts;
    QStringList m_serverNames;
};
