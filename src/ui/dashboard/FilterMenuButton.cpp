#include "ui/dashboard/FilterMenuButton.h"

#include "ui/Contrast.h"
#include "ui/PlainText.h"

#include <QMenu>

FilterMenuButton::FilterMenuButton(QString title, QWidget* parent) : MenuButton(parent), m_title(std::move(title)) {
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
    // Setting the same choice again would re-apply the style sheet, which is not cheap.
    if (value == m_selection)
        return;
    m_selection = value;
    refreshLabel();
}

void FilterMenuButton::rebuildMenu() {
    QMenu* m = menu();
    m->clear();
    m->addAction(QStringLiteral("All"), this, [this] { emit selectionChosen(std::nullopt); });
    for (const QString& option : m_options) {
        m->addAction(escapeMnemonic(option), this, [this, option] { emit selectionChosen(option); });
    }
}

void FilterMenuButton::refreshLabel() {
    const QString label = escapeMnemonic(m_selection ? *m_selection : m_title);
    // The drop-down arrow is the style's menu indicator; a chosen value adds a filled filter mark.
    setText(m_selection ? label + QStringLiteral("  \u25C9") : label);
    // A chosen value stands out in the accent, the others in secondary text; both as the theme needs to read.
    setStyleSheet(m_selection ? QStringLiteral("QToolButton { color: %1; font-weight: 600; padding: 3px 8px; }")
                                    .arg(Contrast::accentText(palette()).name())
                              : QStringLiteral("QToolButton { color: %1; padding: 3px 8px; }")
                                    .arg(Contrast::onButtonFace(palette(), Contrast::secondaryText(palette())).name()));
    // Read out as the tooltip says it, without the filter mark; the name is set first, so the tooltip's
    // words are not given again as the description.
    const QString spoken = m_selection ? m_title + QStringLiteral(": ") + *m_selection : m_title;
    setAccessibleName(spoken);
    setPlainToolTip(this, spoken);
}
