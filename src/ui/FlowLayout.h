#pragma once

#include <QLayout>
#include <QList>

// Lays its items out in a row, and carries on in further rows below where the width runs out, so a row of
// buttons stays whole in a narrow window instead of reaching past its edge. Each row keeps to the leading
// or the trailing edge.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(int spacing, Qt::AlignmentFlag edge = Qt::AlignLeft, QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items in `rect` (or only measures, when `place` is false); returns the height used.
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> m_items;
    int m_spacing;
    Qt::AlignmentFlag m_edge;
};
