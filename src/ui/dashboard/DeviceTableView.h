#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QString>
#include <QStyledItemDelegate>
#include <QTableView>

// The device table. Remembers whether the user's last selection gesture replaces the selection (a plain
// click) or changes it (Ctrl/Shift), so selected devices that the filter hides survive the latter.
class DeviceTableView : public QTableView {
    Q_OBJECT
public:
    explicit DeviceTableView(QWidget* parent = nullptr);
    ~DeviceTableView() override;
    // True once after a gesture that clears the selection before selecting.
    bool takeClearFlag() {
        const bool f = m_clear;
        m_clear = false;
        return f;
    }

    void setModel(QAbstractItemModel* model) override;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override;

private:
    void forgetAccessibleCells();

    mutable bool m_clear = false;
    QList<QMetaObject::Connection> m_modelConnections;
};

// Where a stale "Assigned DMS" cell puts its name and its "Stale" tag: the tag follows the name after a gap
// of kStaleTagGap, and the name is elided so that name, gap and tag all fit the cell. A cell too narrow for
// the tag alone shows no name and as much of the tag as fits.
struct StaleCellLayout {
    QString name; // as shown, elided when needed
    QRect nameRect;
    QRect tagRect;
};
inline constexpr int kStaleTagGap = 6;
StaleCellLayout layoutStaleCell(const QRect& cell, const QString& name, const QFontMetrics& nameMetrics,
                                const QFontMetrics& tagMetrics);

// The "Assigned DMS" cell: the DMS text in its colour, then an orange "Stale" tag when the name is stale.
class DMSCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The tag's font: the caption size of `base` at semibold weight.
    static QFont tagFont(const QFont& base);
    // The tag's text, which a stale cell's accessible name carries too.
    static QString tagText() { return QStringLiteral("Stale"); }
};
