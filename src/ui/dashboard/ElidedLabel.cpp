#include "ui/dashboard/ElidedLabel.h"

#include "ui/PlainText.h"

#include <QEvent>
#include <QFontMetrics>

ElidedLabel::ElidedLabel(bool wrap, QWidget* parent) : QLabel(parent), m_wrap(wrap) {
    makePlainText(this);
    setWordWrap(wrap);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    if (text == m_full && !this->text().isNull())
        return;
    m_full = text;
    updateShown();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 4, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateShown();
}

void ElidedLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    updateShown();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateShown();
}

void ElidedLabel::updateShown() {
    const int width = contentsRect().width() - 2 * margin() - indent();
    QString shown = m_full;
    // A hidden label has no width of its own yet: it keeps the whole text until shown.
    if (width > 0 && isVisible()) {
        const QFontMetrics fm = fontMetrics();
        if (!m_wrap) {
            shown = fm.elidedText(m_full, Qt::ElideMiddle, width);
        } else {
            // A little short of the width: the wrapping may break a word that fills the line exactly at its
            // ellipsis.
            const int wordWidth = width - fm.averageCharWidth();
            QStringList words = m_full.split(QLatin1Char(' '));
            for (QString& word : words)
                if (fm.horizontalAdvance(word) > wordWidth)
                    word = fm.elidedText(word, Qt::ElideMiddle, wordWidth);
            shown = words.join(QLatin1Char(' '));
        }
    }
    if (shown != text())
        setText(shown);
    setPlainToolTip(this, shown == m_full ? QString() : m_full);
}
