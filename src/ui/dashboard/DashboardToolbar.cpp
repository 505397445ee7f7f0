#include "ui/dashboard/DashboardToolbar.h"

#include "dashboard/OperationProgress.h"
#include "ui/PlainText.h"
#include "ui/Symbols.h"
#include "ui/dashboard/ElidedLabel.h"

#include <QAction>
#include <QLabel>
#include <QToolButton>

DashboardToolbar::DashboardToolbar(QWidget* parent) : QToolBar(parent) {
    setObjectName(QStringLiteral("dashboardToolbar"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The latest export outcome that needs saying once its sheet is closed ("Couldn't save ...").
    // It takes only the room the buttons leave: the toolbar moves into its "»" menu whatever its items ask
    // for beyond its width, and a long error asking for its whole width would put Sync there. Shortened at
    // its end, the line keeps its whole text in its tooltip and its name.
    m_exportStatusLine = new ElidedLabel(false);
    m_exportStatusLine->setObjectName(QStringLiteral("exportStatusLine"));
    m_exportStatusLine->setElideMode(Qt::ElideRight);
    m_exportStatusLine->setWidthHint(8, 24);
    m_exportStatusLine->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_exportStatusLine->setContentsMargins(8, 0, 8, 0);
    m_exportStatusAction = addWidget(m_exportStatusLine);
    m_exportStatusAction->setVisible(false);
    // Pushes the buttons to the right while there is no outcome to stretch over the room.
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_spacerAction = addWidget(spacer);
    // Line symbols like the main window's toolbar: sharp at any scale, in the theme's text colour.
    QAction* loadDMS = addAction(Symbols::icon(QStringLiteral("network")), QStringLiteral("Load DMS"));
    loadDMS->setObjectName(QStringLiteral("loadDMSAction"));
    loadDMS->setToolTip(QStringLiteral("Fetch live DMS names"));
    connect(loadDMS, &QAction::triggered, this, &DashboardToolbar::loadDMSRequested);
    QAction* bulk = addAction(Symbols::icon(QStringLiteral("arrow.up.doc")), QStringLiteral("Bulk Assign"));
    bulk->setObjectName(QStringLiteral("bulkAssignAction"));
    connect(bulk, &QAction::triggered, this, &DashboardToolbar::bulkAssignRequested);
    m_selectedCount = new QLabel;
    makePlainText(m_selectedCount);
    m_selectedCount->setForegroundRole(QPalette::PlaceholderText);
    m_selectedCount->setContentsMargins(8, 0, 8, 0);
    m_selectedAction = addWidget(m_selectedCount);
    QAction* exportAction = addAction(Symbols::icon(QStringLiteral("square.and.arrow.up")), QStringLiteral("Export"));
    exportAction->setObjectName(QStringLiteral("exportAction"));
    connect(exportAction, &QAction::triggered, this, &DashboardToolbar::exportRequested);
    QAction* sync = addAction(Symbols::icon(QStringLiteral("arrow.triangle.2.circlepath")), QStringLiteral("Sync"));
    sync->setObjectName(QStringLiteral("syncAction"));
    connect(sync, &QAction::triggered, this, &DashboardToolbar::syncRequested);
    // Keyboard users reach the toolbar's buttons with Tab, as in the main window's toolbar.
    for (QAction* action : actions())
        if (QWidget* button = widgetForAction(action); qobject_cast<QToolButton*>(button))
            button->setFocusPolicy(Qt::TabFocus);
}

void DashboardToolbar::showSelectedCount(qsizetype count) {
    m_selectedCount->setText(count > 0 ? QStringLiteral("%1 Selected").arg(count) : QString());
    m_selectedAction->setVisible(count > 0);
}

void DashboardToolbar::refreshStatusLine(const OperationProgress& progress) {
    // While the progress sheet shows the texts (an export may set one per device) the line stays hidden
    // and untouched. A live lookup's closing text already stands in its own notice row above the table.
    const bool showStatus = !progress.isGenerating() && !progress.statusText().isEmpty() &&
                            progress.statusText() != progress.liveLookupNotice();
    if (showStatus) {
        m_exportStatusLine->setAccessibleName(progress.statusText());
        m_exportStatusLine->setFullText(progress.statusText());
    }
    m_exportStatusAction->setVisible(showStatus);
    m_spacerAction->setVisible(!showStatus);
}
