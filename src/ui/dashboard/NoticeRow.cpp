/*
 * Builds a single row of icon, text and optional close button; a click on the button is only
 * passed on as dismissRequested, and the row stays visible until its owner hides it.
 */
#include "ui/dashboard/NoticeRow.h"

#include "ui/PlainText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

NoticeRow::NoticeRow(QStyle::StandardPixmap icon, bool dismissible, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 6);
    row->setSpacing(6);
    // Created without a parent, like the button below: addWidget makes the row their owner.
    auto* iconLabel = new QLabel;
    iconLabel->setPixmap(style()->standardIcon(icon).pixmap(14, 14));
    m_text = plainLabel(QString());
    m_text->setForegroundRole(QPalette::PlaceholderText);
    // Stays null for a notice that can't be dismissed, which the check after the stretch relies
    // on.
    QToolButton* dismiss = nullptr;
    if (dismissible) {
        dismiss = new QToolButton;
        dismiss->setAutoRaise(true);
        dismiss->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
        dismiss->setToolTip(QStringLiteral("Dismiss"));
        // An icon alone: assistive tools read no tooltip as the name.
        dismiss->setAccessibleName(QStringLiteral("Dismiss"));
        connect(dismiss, &QToolButton::clicked, this, &NoticeRow::dismissRequested);
    }
    row->addWidget(iconLabel);
    row->addWidget(m_text);
    // Takes the spare width, so the text stays beside the icon and the button sits at the right
    // edge.
    row->addStretch(1);
    if (dismiss)
        row->addWidget(dismiss);
}

void NoticeRow::setText(const QString& text) {
    m_text->setText(text);
}
