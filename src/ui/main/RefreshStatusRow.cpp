#include "ui/main/RefreshStatusRow.h"

#include "ui/PlainText.h"
#include "ui/main/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>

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
    m_text->setWordWrap(true);
    QFont f = m_text->font();
    f.setPointSizeF(f.pointSizeF() * 0.8);
    m_text->setFont(f);
    // At most two lines: the label never grows past them.
    m_text->setMaximumHeight(QFontMetrics(f).lineSpacing() * 2 + 2);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(m_text, 1, Qt::AlignVCenter);
    hide();
}

void RefreshStatusRow::setSummary(const std::optional<QString>& summary) {
    if (!summary) {
        m_text->clear();
        hide();
        return;
    }
    m_text->setText(*summary);
    setPlainToolTip(m_text, *summary);
    show();
}

QString RefreshStatusRow::text() const { return m_text->text(); }
