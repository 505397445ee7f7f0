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
    QString id;                    // stable identity of the row
    QString headline;              // serial number
    QString caption;               // model, organization (and type)
    std::optional<QString> detail; // "DMS: ..." or "IMEI: ..."
    QString footer;                // "Synced ..." or "Live fetched ..."
    bool stale = false;            // the orange "Stale" badge beside the footer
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
    // Changes with every replacement of the rows (tells assistive tools' row objects they are gone).
    quint64 generation() const { return m_generation; }

private:
    QList<SearchResultRow> m_rows;
    quint64 m_generation = 0;
};

// Draws a row's lines as plain text and a bordered "Open" button at its right edge. The button is painted;
// the keyboard reaches it as Return on the current row, assistive tools as the row's press action.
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
    // The footer as drawn in `width` beside the "Stale" badge (when the row has one): whole where it fits.
    static QString shownFooter(const SearchResultRow& row, const QFont& font, int width);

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
    // What the row's "Open" does: a click on it, Return on the current row, or an assistive tool's press.
    void openRow(int row);

signals:
    void openRequested(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    SearchResultListModel* m_model;
};
