#pragma once

#include <QWidget>

class QTextBrowser;

// A window that shows the bundled user guide (Markdown). Links to web pages open in the user's browser.
class UserGuideWindow : public QWidget {
    Q_OBJECT
public:
    explicit UserGuideWindow(const QString& markdown, QWidget* parent = nullptr);

    QTextBrowser* browser() const { return m_browser; }

private:
    QTextBrowser* m_browser = nullptr;
};
