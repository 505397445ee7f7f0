#include "ui/main/RefreshStatusRow.h"

#include "ui/Contrast.h"
#include "ui/PlainText.h"
#include "ui/Symbols.h"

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
    const QColor secondary = Contrast::secondaryText(pal, pal.color(QPalette::Window));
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

void RefreshStatusRow::setSummary(const std::optional<QString>& summary, const std::optional<QString>& status) {
    if (!summary) {
        m_text->clear();
        hide();
        return;
    }
    m_summary = *summary;
    m_status = status && summary->endsWith(*status) ? status->trimmed() : QString();
    // The row may show the summary shortened: the whole of it stands in the tooltip (over the symbol too)
    // and is what assistive tools read, as the text's name.
    setPlainToolTip(this, m_summary);
    m_text->setAccessibleName(m_summary);
    setPlainToolTip(m_text, m_summary);
    layOut();
    show();
}

bool RefreshStatusRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_text && event->type() == QEvent::Resize)
        layOut(); // the label's own width decides where the lines break
    return QWidget::eventFilter(watched, event);
}

namespace {
// The text's lines at `width`: where each line starts and how long it is.
QList<std::pair<int, int>> wrappedLines(const QString& text, const QFont& font, int width) {
    QList<std::pair<int, int>> lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    return lines;
}

// At most two lines of `text`, the second cut with "…" when the text needs more.
QString twoLines(const QString& text, const QFont& font, int width) {
    const QList<std::pair<int, int>> lines = wrappedLines(text, font, width);
    if (lines.size() <= 1)
        return text;
    const QString first = text.mid(lines[0].first, lines[0].second).trimmed();
    const QString rest = text.mid(lines[1].first).trimmed();
    return first + QLatin1Char('\n') + QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
}
} // namespace

void RefreshStatusRow::layOut() {
    const int width = std::max(40, m_text->width());
    const QFont font = m_text->font();
    const QFontMetrics fm(font);
    if (m_status.isEmpty() || wrappedLines(m_summary, font, width).size() <= 2) {
        m_text->setText(twoLines(m_summary, font, width));
        return;
    }
    // Too long for two lines: the status (what is happening now, or what went wrong) comes first and
    // whole where it can; the schedule, which changes seldom, takes what room is left.
    if (fm.horizontalAdvance(m_status) > width) {
        m_text->setText(twoLines(m_status, font, width));
        return;
    }
    QString schedule = m_summary.left(m_summary.size() - m_status.size()).trimmed();
    const QString bullet = QStringLiteral("\u2022");
    if (schedule.endsWith(bullet))
        schedule.chop(bullet.size());
    m_text->setText(m_status + QLatin1Char('\n') + fm.elidedText(schedule.trimmed(), Qt::ElideRight, width));
}
