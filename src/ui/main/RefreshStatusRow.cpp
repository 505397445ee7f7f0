#include "ui/main/RefreshStatusRow.h"

#include "ui/PlainText.h"
#include "ui/main/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextLayout>

#include <algorithm>

RefreshStatusRow::RefreshStatusRow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("refreshStatusRow"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    // The under-page shade: a step darker than the sidebar.
    pal.setColor(QPalette::Window, pal.color(QPalette::Window).darker(106));
    const QColor secondary = pal.color(QPalette::PlaceholderText);
    pal.setColor(QPalette::WindowText, secondary);
    setPalette(pal);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(8);
    m_icon = new QLabel(this);
    m_icon->setPixmap(Symbols::pixmap(QStringLiteral("clock.arrow.circlepath"), 14, secondary, devicePixelRatioF()));
    m_icon->setAlignment(Qt::AlignVCenter);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);

    m_text = plainLabel(QString(), this);
    m_text->setObjectName(QStringLiteral("refreshStatusText"));
    QFont f = m_text->font();
    f.setPointSizeF(f.pointSizeF() * 0.8);
    m_text->setFont(f);
    m_text->setWordWrap(false);
    m_text->setMinimumWidth(40);
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(m_text, 1, Qt::AlignVCenter);
    m_text->installEventFilter(this);
    hide();
}

void RefreshStatusRow::setSummary(const std::optional<QString>& summary) {
    if (!summary) {
        m_text->clear();
        hide();
        return;
    }
    m_summary = *summary;
    setPlainToolTip(m_text, m_summary);
    layOut();
    show();
}

bool RefreshStatusRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_text && event->type() == QEvent::Resize)
        layOut(); // the label's own width decides where the lines break
    return QWidget::eventFilter(watched, event);
}

void RefreshStatusRow::layOut() {
    const int width = std::max(40, m_text->width());
    const QFontMetrics fm(m_text->font());
    QTextLayout layout(m_summary, m_text->font());
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        m_text->setText(m_summary);
        return;
    }
    first.setLineWidth(width);
    layout.endLayout();
    const int cut = first.textLength();
    if (cut >= m_summary.size()) {
        m_text->setText(m_summary);
        return;
    }
    const QString rest = m_summary.mid(cut).trimmed();
    m_text->setText(m_summary.left(cut).trimmed() + QLatin1Char('\n') + fm.elidedText(rest, Qt::ElideRight, width));
}
