#pragma once

#include <QList>
#include <QScrollArea>

class DashboardView;
class FilterMenuButton;
class QPushButton;

// The strip over the device table: "Reset" (shown while a filter is set) and one menu per filter
// (Status, DMS, Model, Storage, Source, Order). A choice in a menu becomes the dashboard's filter.
class DeviceFilterStrip : public QScrollArea {
    Q_OBJECT
public:
    explicit DeviceFilterStrip(DashboardView* view, QWidget* parent = nullptr);

    // The menus' options from the device list, their choices from the dashboard's filters.
    void refresh();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // As tall as the menus, and the scroll bar's height more while the strip is too narrow for them all.
    void fitHeight();

    DashboardView* m_view;
    QPushButton* m_resetButton = nullptr;
    QList<FilterMenuButton*> m_filterMenus;
};
