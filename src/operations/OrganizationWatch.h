#pragma once

#include <QUuid>

#include <functional>
#include <memory>

class QObject;
class Store;

// Follows one organization in the store for as long as the work that holds it lasts, and tells once it is
// deleted, whichever window deletes it: the windows and the runs of the device operations end with their
// organization. The store outlives the watch.
class OrganizationWatch {
public:
    // `onRemoved` runs inside the store's deletion, once; it must not delete the watch.
    OrganizationWatch(Store* store, const QUuid& organizationID, std::function<void()> onRemoved = {});
    ~OrganizationWatch();
    OrganizationWatch(const OrganizationWatch&) = delete;
    OrganizationWatch& operator=(const OrganizationWatch&) = delete;

    bool isRemoved() const { return m_removed; }

private:
    std::unique_ptr<QObject> m_connections;
    bool m_removed = false;
};
