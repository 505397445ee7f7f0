#pragma once

#include "ui/MenuButton.h"

#include <QStringList>

#include <optional>

// A drop-down that chooses one value of a text attribute, or none ("All"). Shows the title while nothing
// is chosen, the chosen value with a filled filter mark otherwise.
class FilterMenuButton : public MenuButton {
    Q_OBJECT
public:
    FilterMenuButton(QString title, QWidget* parent = nullptr);

    void setOptions(const QStringList& options);
    void setSelection(const std::optional<QString>& value);
    const std::optional<QString>& selection() const { return m_selection; }
    const QString& title() const { return m_title; }

signals:
    void selectionChosen(std::optional<QString> value);

private:
    void rebuildMenu();
    void refreshLabel();

    QString m_title;
    QStringList m_options;
    std::optional<QString> m_selection;
};
