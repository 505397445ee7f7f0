#include "ui/operations/FetchProgressSheet.h"

#include "dashboard/DashboardView.h"
#include "ui/PlainText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int kProgressSteps = 1000;
}

FetchProgressSheet::FetchProgressSheet(DashboardView* view, QWidget* parent) : QDialog(parent), m_view(view) {
    setObjectName(QStringLiteral("fetchProgressSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Fetching Data..."));
    setFixedSize(400, 200);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addStretch(1);
    auto* title = new QLabel(QStringLiteral("Fetching Data..."));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    m_bar = new QProgressBar;
    m_bar->setRange(0, kProgressSteps);
    m_bar->setTextVisible(false);
    layout->addWidget(m_bar);

    m_status = plainLabel(QString());
    m_status->setObjectName(QStringLiteral("progressStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = m_status->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_status->setFont(caption);
    layout->addWidget(m_status);

    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setAutoDefault(false);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m_cancel);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    connect(m_cancel, &QPushButton::clicked, this, &FetchProgressSheet::reject);

    // An export of many devices without lookups sets the texts once per device in one go; the sheet shows
    // the latest state once the event loop runs instead of laying out every intermediate text.
    connect(view, &DashboardView::presentationChanged, this, &FetchProgressSheet::scheduleRefresh);
    refresh();
}

void FetchProgressSheet::scheduleRefresh() {
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    QTimer::singleShot(0, this, [this] {
        m_refreshPending = false;
        refresh();
    });
}

void FetchProgressSheet::refresh() {
    m_bar->setValue(int(qBound(0.0, m_view->exportProgress(), 1.0) * kProgressSteps));
    m_status->setText(m_view->exportStatusText());
}

void FetchProgressSheet::reject() {
    // Hides the sheet; a running lookup stops before its next device, an export runs on to its end.
    m_view->setExportGenerating(false);
}
