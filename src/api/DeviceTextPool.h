#pragma once

#include "api/MSPDevice.h"

#include <QSet>

// The devices of an organization repeat a few models, colours, capacities, statuses, order numbers and
// server ids. Pointing every repeat at one shared copy of the text keeps a list of 100,000 devices small.
class DeviceTextPool {
public:
    void share(MSPDevice& device);

private:
    void share(QString& text);

    QSet<QString> m_texts;
};
