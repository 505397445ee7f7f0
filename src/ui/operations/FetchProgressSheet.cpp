/*
 * Mirrors an OperationProgress in a small modal dialog that opens and hides itself. Every changed
 * signal leads to refresh(), which copies progress and status text and matches visibility to
 * isGenerating(). Cancel only passes a request to the progress object; the sheet goes away later,
 * when a refresh finds the flag cleared.
 */
#include "ui/operations/FetchProgressSheet.h"

#include "dashboard/OperationProgress.h"
#include "ui/ButtonKeys.h"
#include "ui/PlainText.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Progress from 0 to 1 is scaled to whole steps, so 0.5 becomes 500 and 0.9996 is cut to 999.
// QProgressBar ignores values outside its range.
constexpr int kProgressSteps = 1000;
}

FetchProgressSheet::FetchProgressSheet(OperationProgress* progress, QWidget* parent)
    : QDialog(parent), m_state(progress) {
    setObjectName(QStringLiteral("fetchProgressSheet"));
    setWindowTitle(QStringLiteral("Fetching Data..."));
    setWindowModality(Qt::WindowModal);
    setFixedSize(400, 200);
    setWindowFlag(Qt::WindowCloseButtonHint, false);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->addStretch(1);
    m_title = plainLabel(QStringLiteral("Fetching Data..."), this);
    QFont headline = m_title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.15);
    m_title->setFont(headline);
    m_title->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_title);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("fetchProgress"));
    m_progress->setRange(0, kProgressSteps);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName(QStringLiteral("Fetching Data..."));
    layout->addWidget(m_progress);

    // Status texts carry serial numbers from the API: literal.
    m_status = plainLabel(QString(), this);
    m_status->setObjectName(QStringLiteral("fetchStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = m_status->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_status->setFont(caption);
    layout->addWidget(m_status);

    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setAutoDefault(false);
    layout->addWidget(m_cancel, 0, Qt::AlignCenter);
    layout->addStretch(1);
    pressButtonsOnReturn(this);

    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // The guarded pointer turns null once the progress object is destroyed; the button then
        // does nothing.
        if (m_state)
            m_state->requestCancel();
    });
    connect(progress, &OperationProgress::changed, this, &FetchProgressSheet::refresh);
    // If a run is already under way, this call opens the sheet from within the constructor.
    refresh();
}

void FetchProgressSheet::reject() {
    // Escape (or a close from the window manager) is the sheet's "Cancel", never a way to hide a run that
    // goes on.
    m_cancel->click();
}

void FetchProgressSheet::refresh() {
    if (!m_state)
        return;
    m_progress->setValue(int(m_state->progress() * kProgressSteps));
    m_status->setText(m_state->statusText());
    const bool shown = m_state->isGenerating();
    // The visibility checks limit open() and hide() to real transitions, however often changed
    // arrives during a run. Ending with hide() matters: reject() would click Cancel and request a
    // stop.
    if (shown && !isVisible())
        open();
    else if (!shown && isVisible())
        hide();
}
