#pragma once

#include "common/AppContext.h"
#include "store/Records.h"

#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>

class DashboardView;
class DashboardWidgetPrivate;
class InventoryExporter;

// The device dashboard of the selected organization. The state lives in a DashboardView (no widgets);
// this widget shows it and forwards the user's intent. One dashboard serves the whole detail column:
// selecting another organization hands it a new Item and restarts the sync for that organization.
class DashboardWidget : public QWidget {
    Q_OBJECT
public:
    explicit DashboardWidget(const AppContext& context, QWidget* parent = nullptr);
    ~DashboardWidget() override;

    // The width its window keeps beside the dashboard (the sidebar): the device list and the inspector share
    // what the screen leaves.
    void setWidthBeside(int width);

    // Shows the given organization. Handing in the same organization again (same id) keeps the running
    // sync; another id supersedes it and starts a new one.
    void setOrganization(const Item& item);

    // Each request id is applied once; repeating an id does nothing.
    void applyRefreshRequest(QUuid requestID);
    void applyFocusRequest(QUuid requestID, QString serialNumber);

    DashboardView* view() const;
    InventoryExporter* exporter() const;

    // Which of the dashboard's sheets are presented.
    bool isExportOptionsPresented() const;
    bool isBulkSheetPresented() const;

    // Replaces the export's save dialog (tests): answers the path to store the file at, given the
    // suggested one; empty for a cancelled save.
    void setSavePathProvider(std::function<QString(const QString& suggestedPath)> provider);

protected:
    void showEvent(QShowEvent* event) override;

private:
    DashboardWidgetPrivate* d;
};
