#pragma once

#include <QLabel>

// A plain-text label that fits whatever width its column gives it: words wrap onto further lines, and a
// word (or, without wrapping, the whole text) too wide for the width is shortened in the middle with an
// ellipsis, the full text then standing in the tooltip. It never asks for more than a few characters of
// width, so a long model name or EID cannot push its pane wider than the splitter made it.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(bool wrap, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_full; }
    // True while the shown text is shortened.
    bool isElided() const { return text() != m_full; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateShown();

    QString m_full;
    bool m_wrap;
};
