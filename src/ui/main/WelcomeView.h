#pragma once

#include <QScrollArea>

class QPushButton;

// Fills the detail column while no organization exists: how to get API credentials, what the
// application does, and the one button that starts adding the first organization.
class WelcomeView : public QScrollArea {
    Q_OBJECT
public:
    explicit WelcomeView(QWidget* parent = nullptr);

    QPushButton* addButton() const { return m_addButton; }

signals:
    void addOrganizationRequested();

private:
    QPushButton* m_addButton = nullptr;
};
