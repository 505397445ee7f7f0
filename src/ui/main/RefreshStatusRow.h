#pragma once

#include <QWidget>

#include <optional>

class QLabel;

// The auto-refresh status row at the foot of the sidebar: a clock symbol and the summary line in small
// secondary text, at most two lines. Hidden (taking no space) while there is no summary.
class RefreshStatusRow : public QWidget {
    Q_OBJECT
public:
    explicit RefreshStatusRow(QWidget* parent = nullptr);

    void setSummary(const std::optional<QString>& summary);
    // The whole summary, as set (the row may show it shortened).
    QString text() const { return m_summary; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Lays the summary out in at most two lines of the label's width, the second ending in "…" when cut.
    void layOut();

    QString m_summary;
    QLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
};
