#pragma once

#include <QLabel>

// A plain-text label that fits whatever width its column gives it: words wrap onto further lines, and a
// word (or, without wrapping, the whole text) too wide for the width is shortened with an ellipsis (in the
// middle unless told otherwise), the full text then standing in the tooltip. It never asks for more than a few
// characters of width, so a long model name or EID cannot push its pane wider than the splitter made it.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(bool wrap, QWidget* parent = nullptr);

    // Where a line too wide is shortened: in the middle (the default, for identifiers) or at its end (for
    // a sentence).
    void setElideMode(Qt::TextElideMode mode);
    // The width asked for, in average characters: at least `minimumChars`, and, when `preferredChars` is
    // set, the whole text up to that many (a line that should take no more room than it needs, up to a
    // bound, rather than whatever its column gives it).
    void setWidthHint(int minimumChars, int preferredChars = 0);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_full; }
    // True while the shown text is shortened.
    bool isElided() const { return text() != m_full; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateShown();

    QString m_full;
    bool m_wrap;
    Qt::TextElideMode m_elideMode = Qt::ElideMiddle;
    int m_minimumChars = 4;
    int m_preferredChars = 0;
};
