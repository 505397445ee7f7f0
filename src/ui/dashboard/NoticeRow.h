#pragma once

#include <QStyle>
#include <QWidget>

class QLabel;

// A one-line notice over the device table: an icon and a text, and a close button when the notice can be
// dismissed. The dashboard decides when it shows.
class NoticeRow : public QWidget {
    Q_OBJECT
public:
    NoticeRow(QStyle::StandardPixmap icon, bool dismissible, QWidget* parent = nullptr);

    QLabel* textLabel() const { return m_text; }
    void setText(const QString& text);

signals:
    void dismissRequested();

private:
    QLabel* m_text = nullptr;
};
