#include "app/UserGuideWindow.h"

#include "ui/FocusRing.h"
#include "ui/ScreenFit.h"

#include <QAction>
#include <QKeySequence>
#include <QTextBrowser>
#include <QVBoxLayout>

UserGuideWindow::UserGuideWindow(const QString& markdown, QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(QStringLiteral("Pelloran User Guide"));
    m_browser = new QTextBrowser(this);
    m_browser->setAccessibleName(QStringLiteral("User Guide"));
    // Read-only text shows no caret: without the ring nothing would show that the keys scroll it.
    addFocusRing(m_browser, FocusRingShows::WithKeyboardFocus);
    // Links leave the app for the user's browser; the guide itself never navigates away.
    m_browser->setOpenExternalLinks(true);
    m_browser->setOpenLinks(true);
    m_browser->document()->setDocumentMargin(18);
    m_browser->setMarkdown(markdown);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_browser);
    resize(ScreenFit::bounded(this, {780, 680}));

    // A reading window: Escape puts it away, and so does the desktop's close-window key (Ctrl+W here).
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
    for (const QKeySequence& key : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)})
        if (!keys.contains(key))
            keys.append(key);
    auto* close = new QAction(QStringLiteral("Close"), this);
    close->setShortcuts(keys);
    close->setShortcutContext(Qt::WindowShortcut);
    connect(close, &QAction::triggered, this, &QWidget::close);
    addAction(close);
}
