#include "ui/dashboard/FilterMenuButton.h"

#include <QMenu>

FilterMenuButton::FilterMenuButton(QString title, QWidget* parent) : QToolButton(parent), m_title(std::move(title)) {
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setMenu(new QMenu(this));
    setAutoRaise(false);
    refreshLabel();
    rebuildMenu();
}

void FilterMenuButton::setOptions(const QStringList& options) {
    if (options == m_options)
        return;
    m_options = options;
    rebuildMenu();
}

void FilterMenuButton::setSelection(const std::optional<QString>& value) {
    m_selection = value;
    refreshLabel();
}

void FilterMenuButton::rebuildMenu() {
    QMenu* m = menu();
    m->clear();
    m->addAction(QStringLiteral("All"), this, [this] { emit selectionChosen(std::nullopt); });
    for (const QString& option : m_options) {
        // Plain text: an option holding "&" must not become a mnemonic.
        QString label = option;
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        m->addAction(label, this, [this, option] { emit selectionChosen(option); });
    }
}

void FilterMenuButton::refreshLabel() {
    QString label = m_selection ? *m_selection : m_title;
    label.replace(QLatin1Char('&'), QStringLiteral("&&"));
    // ▼ while nothing is chosen, a filled filter mark once a value is.
    setText(label + (m_selection ? QStringLiteral("  \u25C9") : QStringLiteral("  \u25BE")));
    setStyleSheet(m_selection ? QStringLiteral("QToolButton { color: #1a73e8; font-weight: 600; padding: 3px 8px; }")
                              : QStringLiteral("QToolButton { color: #5f6368; padding: 3px 8px; }"));
    setToolTip(m_title);
}
