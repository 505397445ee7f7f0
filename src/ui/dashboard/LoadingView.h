#pragma once

#include <QWidget>

class QLabel;

// Stands in for the device table while a sync runs: a busy bar and the sync's status text.
class LoadingView : public QWidget {
    Q_OBJECT
public:
    explicit LoadingView(QWidget* parent = nullptr);

    void setStatusText(const QString& text);

private:
    QLabel* m_text = nullptr;
};
