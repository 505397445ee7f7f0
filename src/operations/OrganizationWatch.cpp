/*
 * Turns the store's removal signal into a one-time callback for a single organization, through a
 * connection that ends when the watch is destroyed.
 */
#include "operations/OrganizationWatch.h"

#include "store/Store.h"

#include <QObject>

OrganizationWatch::OrganizationWatch(Store* store, const QUuid& organizationID, std::function<void()> onRemoved)
    : m_connections(std::make_unique<QObject>()) {
    if (!store)
        return;
    QObject::connect(store, &Store::organizationRemoved, m_connections.get(),
                     [this, organizationID, onRemoved = std::move(onRemoved)](const QUuid& id) {
                         if (id != organizationID || m_removed)
                             return;
                         // Set before the callback, so isRemoved() already answers true inside it.
                         m_removed = true;
                         if (onRemoved)
                             onRemoved();
                     });
}

OrganizationWatch::~OrganizationWatch() = default;
