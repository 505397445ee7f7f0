#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QListView>
#include <QString>
#include <QStyledItemDelegate>
#include <QUuid>

#include <optional>

// The texts of one result row of the search sheet, top to bottom, and what "Open" hands on.
struct SearchResultRow {
    QString id;       // stable identity of the row
    QString headline; // serial number
    QString caption;  // model, organization (and type)
    std::optional<QString> detail; // "DMS: ..." or "IMEI: ..."
    QString footer;   // "Synced ..." or "Live fetched ..."
    bool stale = false; // the orange "Stale" badge beside the footer
    QUuid organizationID;
    QString serialNumber;
};

// A short list (at most 1000 rows) of result rows; replaced as a whole on each keystroke.
class SearchResultListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    void setRows(QList<SearchResultRow> rows);
    const QList<SearchResultRow>& rows() const { return m_rows; }

private:
    QList<SearchResultRow> m_rows;
};

// Draws a row's lines as plain text and a bordered "Open" button at its right edge.
class SearchResultDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // Where the "Open" button of a row drawn in `itemRect` sits.
    static QRect openButtonRect(const QRect& itemRect, const QFont& font);

signals:
    void openClicked(int row);
};

// The list of one mode, in the inset style.
class SearchResultListView : public QListView {
    Q_OBJECT
public:
    explicit SearchResultListView(QWidget* parent = nullptr);
    SearchResultListModel* resultModel() const { return m_model; }
    // The centre of a row's "Open" button in viewport coordinates (for tests and accessibility tools).
    QPoint openButtonCenter(int row) const;

signals:
    void openRequested(int row);

private:
    SearchResultListModel* m_model;
};
