/*
 * Counts devices per attribute value and per server row, and turns the value counts into menu
 * lists on demand. A full pass fills the maps; after that, a replacement takes the old device out
 * and puts the new one in. A value keeps its key only while its count is above zero, so the keys
 * alone are the menu entries. Server counts are held by row index, reached through one map by id
 * and one by name. The sorted lists are cached until a value comes or goes or the servers change.
 */
#include "dashboard/DeviceTallies.h"

#include <QVarLengthArray>

#include <algorithm>

namespace {
// A negative limit returns every key. Otherwise only the smallest keys are put in order: limit 2
// over d, a, c, b gives a, b without sorting the rest.
template <typename Counts> QStringList sortedKeys(const Counts& counts, qsizetype limit = -1) {
    QStringList keys;
    keys.reserve(qsizetype(counts.size()));
    for (const auto& [key, count] : counts)
        keys.append(key);
    const auto less = [](const QString& a, const QString& b) { return a < b; };
    if (limit >= 0 && keys.size() > limit) {
        std::partial_sort(keys.begin(), keys.begin() + limit, keys.end(), less);
        keys.resize(limit);
    } else {
        std::sort(keys.begin(), keys.end(), less);
    }
    return keys;
}
} // namespace

const QString& DeviceTallies::value(const MSPDevice& d, int field) {
    switch (field) {
    case Model:
        return d.model;
    case Storage:
        return d.storage;
    case Status:
        return d.mdmStatus;
    case Source:
        return d.source;
    default:
        return d.orderNumber;
    }
}

// Ids and names map to lists of rows, so servers that share a name are all counted. The counts
// restart at zero, so the devices have to be counted again afterwards.
void DeviceTallies::indexServers(const QList<MDMServer>& servers) {
    m_serverNames.clear();
    m_serversByID.clear();
    m_serversByName.clear();
    for (int i = 0; i < servers.size(); ++i) {
        m_serverNames.append(servers[i].name);
        m_serversByID[servers[i].id].append(i);
        m_serversByName[servers[i].name].append(i);
    }
    m_serverCounts = QList<qsizetype>(servers.size(), 0);
    m_options.reset();
}

void DeviceTallies::rebuild(const QList<MSPDevice>& devices, const QList<MDMServer>& servers) {
    for (auto& counts : m_values)
        counts.clear();
    indexServers(servers);
    for (const MSPDevice& d : devices) {
        countValues(d, 1);
        countServers(d, 1);
    }
}

void DeviceTallies::setServers(const QList<MDMServer>& servers, const QList<MSPDevice>& devices) {
    indexServers(servers);
    if (servers.isEmpty())
        return;
    for (const MSPDevice& d : devices)
        countServers(d, 1);
}

bool DeviceTallies::countValues(const MSPDevice& d, int delta) {
    bool crossed = false;
    for (int f = 0; f < FieldCount; ++f) {
        Counts& counts = m_values[size_t(f)];
        if (delta > 0) {
            // A value seen for the first time starts at 0, so reaching 1 means it is new to the
            // list.
            if (++counts[value(d, f)] == 1)
                crossed = true;
        } else {
            const auto it = counts.find(value(d, f));
            if (it != counts.end() && --it->second == 0) {
                counts.erase(it);
                crossed = true;
            }
        }
    }
    return crossed;
}

bool DeviceTallies::countServers(const MSPDevice& d, int delta) {
    if (m_serverCounts.isEmpty())
        return false;
    // A device counts once in a row that matches it by id, by name or both.
    QVarLengthArray<int, 4> rows;
    // A device with the id of row 2 and a live name shared by rows 2 and 5 moves each of the two
    // counts by delta once.
    if (d.assignedServerId) {
        if (const auto it = m_serversByID.find(*d.assignedServerId); it != m_serversByID.end())
            rows.append(it->second.constData(), it->second.size());
    }
    if (d.liveDMS) {
        if (const auto it = m_serversByName.find(*d.liveDMS); it != m_serversByName.end())
            for (int row : it->second)
                if (!rows.contains(row))
                    rows.append(row);
    }
    for (int row : rows)
        m_serverCounts[row] += delta;
    return !rows.isEmpty();
}

DeviceTallies::Change DeviceTallies::replace(const MSPDevice& before, const MSPDevice& after) {
    Change change;
    bool valuesDiffer = false;
    for (int f = 0; f < FieldCount && !valuesDiffer; ++f)
        valuesDiffer = value(before, f) != value(after, f);
    if (valuesDiffer) {
        const bool removed = countValues(before, -1);
        const bool added = countValues(after, 1);
        change.options = removed || added;
        if (change.options)
            m_options.reset();
    }
    // The old device leaves exactly the rows it was counted in, provided `before` is the device as
    // last counted and the servers were not indexed anew in between.
    if (before.assignedServerId != after.assignedServerId || before.liveDMS != after.liveDMS) {
        const bool removed = countServers(before, -1);
        const bool added = countServers(after, 1);
        change.servers = removed || added;
    }
    return change;
}

const FilterOptions& DeviceTallies::options() const {
    // The reference handed out points into this cache, so it must not be kept across a change that
    // drops the lists.
    if (!m_options) {
        FilterOptions o;
        o.model = sortedKeys(m_values[Model]);
        o.storage = sortedKeys(m_values[Storage]);
        o.status = sortedKeys(m_values[Status]);
        o.source = sortedKeys(m_values[Source]);
        o.order = sortedKeys(m_values[Order], kMaxOrderOptions);
        o.dms = m_serverNames;
        std::sort(o.dms.begin(), o.dms.end(), [](const QString& a, const QString& b) { return a < b; });
        m_options = std::move(o);
    }
    return *m_options;
}
