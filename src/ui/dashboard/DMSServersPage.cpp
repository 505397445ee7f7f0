/*
 * Shows the servers as a list of rows, or a centred note when there are none. A full rebuild makes
 * the row widgets and remembers each one's count label and server name by position. A count update
 * then writes through those remembered labels, so it depends on the rows of the last rebuild, and
 * its counts must come in the same order as the servers did.
 */
#include "ui/dashboard/DMSServersPage.h"

#include "ui/PlainText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace {
QString serverCountText(qsizetype count) {
    return QStringLiteral("%1 Devices Assigned").arg(count);
}

// A row is a widget over an empty item: the item carries what the row shows for assistive tools.
void nameRow(QListWidgetItem* item, const QString& serverName, qsizetype count) {
    item->setData(Qt::AccessibleTextRole, serverName + QStringLiteral(", ") + serverCountText(count));
}

QWidget* serverRow(const MDMServer& server, qsizetype count) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 6, 8, 6);
    auto* icon = new QLabel;
    icon->setPixmap(row->style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(24, 24));
    h->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* name = plainLabel(server.name);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    QLabel* countLabel = plainLabel(serverCountText(count));
    // The rebuild finds this label by its object name, so the two strings must stay the same.
    countLabel->setObjectName(QStringLiteral("serverCount"));
    countLabel->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(name);
    texts->addWidget(countLabel);
    h->addLayout(texts, 1);
    return row;
}
} // namespace

DMSServersPage::DMSServersPage(QWidget* parent) : QStackedWidget(parent) {
    m_servers = new QListWidget;
    m_servers->setObjectName(QStringLiteral("serversList"));
    m_servers->setAccessibleName(QStringLiteral("DMS Servers"));
    m_servers->setSelectionMode(QAbstractItemView::NoSelection);
    // Added first, the list is page 0 and the note below is page 1; showServers picks the page by
    // these numbers.
    addWidget(m_servers);
    QLabel* noServers = plainLabel(QStringLiteral("No DMS Servers"));
    noServers->setObjectName(QStringLiteral("noServers"));
    noServers->setAlignment(Qt::AlignCenter);
    noServers->setForegroundRole(QPalette::PlaceholderText);
    QFont noServersFont = noServers->font();
    noServersFont.setPointSizeF(noServersFont.pointSizeF() * 1.2);
    noServers->setFont(noServersFont);
    addWidget(noServers);
}

void DMSServersPage::showServers(const QList<MDMServer>& servers, const QList<qsizetype>& counts) {
    // The remembered labels belong to the rows removed here, so their pointers are dropped along
    // with them.
    m_servers->clear();
    m_serverCounts.clear();
    m_serverNames.clear();
    for (qsizetype i = 0; i < servers.size(); ++i) {
        auto* item = new QListWidgetItem(m_servers);
        // value(i) gives 0 past the end: with three servers and an empty count list, all three
        // rows read "0 Devices Assigned".
        QWidget* row = serverRow(servers[i], counts.value(i));
        // The item has no text to take a height from, so it gets the row widget's size.
        item->setSizeHint(row->sizeHint());
        nameRow(item, servers[i].name, counts.value(i));
        m_servers->setItemWidget(item, row);
        m_serverCounts.append(row->findChild<QLabel*>(QStringLiteral("serverCount")));
        m_serverNames.append(servers[i].name);
    }
    setCurrentIndex(servers.isEmpty() ? 1 : 0);
}

void DMSServersPage::showCounts(const QList<qsizetype>& counts) {
    // Stops at the shorter list: with three rows and two counts, the third row keeps its old text.
    for (qsizetype i = 0; i < m_serverCounts.size() && i < counts.size(); ++i) {
        m_serverCounts[i]->setText(serverCountText(counts[i]));
        nameRow(m_servers->item(int(i)), m_serverNames.value(i), counts[i]);
    }
}
