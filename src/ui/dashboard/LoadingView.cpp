/*
 * Lays out a busy bar and a status line as one column in the middle of the widget, and passes
 * later status texts on to that line.
 */
#include "ui/dashboard/LoadingView.h"

#include "ui/PlainText.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

LoadingView::LoadingView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("loadingView"));
    auto* loading = new QVBoxLayout(this);
    loading->setSpacing(12);
    // This stretch and the equal one at the end share the spare height, which keeps the pair
    // vertically centred.
    loading->addStretch(1);
    auto* spinner = new QProgressBar(this);
    spinner->setObjectName(QStringLiteral("loadingProgress"));
    // An empty range, 0 to 0, makes QProgressBar show a moving busy indicator instead of a
    // percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setAccessibleName(QStringLiteral("Loading"));
    spinner->setFixedWidth(160);
    loading->addWidget(spinner, 0, Qt::AlignHCenter);
    m_text = plainLabel(QString());
    m_text->setObjectName(QStringLiteral("syncStatus"));
    m_text->setForegroundRole(QPalette::PlaceholderText);
    m_text->setAlignment(Qt::AlignCenter);
    loading->addWidget(m_text, 0, Qt::AlignHCenter);
    loading->addStretch(1);
}

void LoadingView::setStatusText(const QString& text) {
    m_text->setText(text);
}
