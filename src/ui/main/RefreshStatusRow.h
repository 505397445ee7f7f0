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
    QString text() const;

private:
    QLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
};
