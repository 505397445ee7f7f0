/*
 * Replaces a device's repeated texts with the equal QString met first, whose buffer they then
 * share by reference count.
 */
#include "api/DeviceTextPool.h"

void DeviceTextPool::share(QString& text) {
    if (text.isEmpty())
        return;
    const auto it = m_texts.constFind(text);
    // The duplicate's own buffer is freed once no other QString holds it.
    if (it != m_texts.cend())
        text = *it;
    else
        m_texts.insert(text);
}

void DeviceTextPool::share(MSPDevice& device) {
    for (QString* text : {&device.model, &device.family, &device.color, &device.storage, &device.mdmStatus,
                          &device.orderNumber, &device.source, &device.sourceId, &device.partNumber,
                          &device.productType})
        share(*text);
    // An id that is not set stays unset.
    if (device.assignedServerId)
        share(*device.assignedServerId);
}
