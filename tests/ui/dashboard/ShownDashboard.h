#pragma once

#include "ui/dashboard/DashboardWidget.h"

#include "support/TestSupport.h"

#include <QString>

#include <memory>

// A fixture of the dashboard family with the dashboard widget shown at its default test size, fed by the
// given coordinator; `showOrg` hands it an organization and waits for that organization's sync.
template <typename Fixture> class ShownDashboard : public Fixture {
protected:
    void showDashboard(SyncCoordinator* coordinator) {
        widget = std::make_unique<DashboardWidget>(this->context);
        widget->view()->setCoordinator(coordinator);
        widget->resize(1180, 640);
        widget->show();
    }
    void TearDown() override {
        widget.reset();
        Fixture::TearDown();
    }
    void showOrg(const Item& item) {
        widget->setOrganization(item);
        ASSERT_TRUE(waitUntil([&] { return this->completedRuns(item.id) > 0 && !widget->view()->isLoading(); }));
        processEvents();
    }
    template <typename T> T* child(const char* name) const { return widget->findChild<T*>(QLatin1String(name)); }

    std::unique_ptr<DashboardWidget> widget;
};
