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

    // `status` is the run's status text that ends the summary (progress, outcome, a notification
    // problem): when the summary needs more than two lines, the status is what the row keeps in view.
    void setSummary(const std::optional<QString>& summary, const std::optional<QString>& status = {});
    // The whole summary, as set (the row may show it shortened).
    QString text() const { return m_summary; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Lays the summary out in at most two lines of the label's width, the second ending in "…" when cut.
    // A summary too long for that shows its status on the first line and the rest, cut, on the second.
    void layOut();

    QString m_summary;
    QString m_status;
    QLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
};
