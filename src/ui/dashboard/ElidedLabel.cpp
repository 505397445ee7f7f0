#include "ui/dashboard/ElidedLabel.h"

#include "ui/PlainText.h"

#include <QClipboard>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>

#include <algorithm>

ElidedLabel::ElidedLabel(bool wrap, QWidget* parent) : QLabel(parent), m_wrap(wrap) {
    makePlainText(this);
    setWordWrap(wrap);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    if (text == m_full && !this->text().isNull())
        return;
    m_full = text;
    if (m_preferredChars > 0)
        updateGeometry();
    updateShown();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    m_elideMode = mode;
    updateShown();
}

void ElidedLabel::setWidthHint(int minimumChars, int preferredChars) {
    m_minimumChars = minimumChars;
    m_preferredChars = preferredChars;
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * m_minimumChars, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const {
    if (m_preferredChars <= 0)
        return QLabel::sizeHint();
    const QFontMetrics fm = fontMetrics();
    const int margins = contentsMargins().left() + contentsMargins().right() + 2 * margin() + std::max(0, indent());
    return {std::min(fm.horizontalAdvance(m_full), fm.averageCharWidth() * m_preferredChars) + margins,
            QLabel::sizeHint().height()};
}

void ElidedLabel::keyPressEvent(QKeyEvent* event) {
    // Selected whole, a shortened value is copied as the value: the text shown is none (an EID with an ellipsis
    // in its middle). A part of it is copied as shown.
    if (isElided() && event->matches(QKeySequence::Copy) && hasSelectedText() && selectedText() == text()) {
        QGuiApplication::clipboard()->setText(m_full);
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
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
            shown = fm.elidedText(m_full, m_elideMode, width);
        } else {
            // A little short of the width: the wrapping may break a word that fills the line exactly at its
            // ellipsis.
            const int wordWidth = width - fm.averageCharWidth();
            QStringList words = m_full.split(QLatin1Char(' '));
            for (QString& word : words)
                if (fm.horizontalAdvance(word) > wordWidth)
                    word = fm.elidedText(word, m_elideMode, wordWidth);
            shown = words.join(QLatin1Char(' '));
        }
    }
    if (shown != text())
        setText(shown);
    setPlainToolTip(this, shown == m_full ? QString() : m_full);
}
