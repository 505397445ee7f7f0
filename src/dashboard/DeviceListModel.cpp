/*
 * Holds the devices as a flat table and keeps derived data beside them: tallies, a serial index,
 * sort keys and the time at which each row's DMS name turns stale. Replacing the whole list drops
 * the derived data, while changes in place go through replaceAt, which patches what is already
 * built. Tallies, index and sort keys are built on first use; stale times come from a rework or
 * from judging against the cache. The set of stale device ids is what data() shows, and
 * judgeAllStaleMarks brings it in line with the clock. State is updated before its signals go out,
 * so a slot reads the new values.
 */
#include "dashboard/DeviceListModel.h"

#include "api/MSPService.h"
#include "common/Clock.h"

#include <algorithm>
#include <limits>

namespace {
// A device without a date gets the smallest key and so comes before every dated one in ascending
// order.
qint64 dateKey(const MSPDevice& d) {
    return d.addedDate ? d.addedDate->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
}

// Roles that only change how the DMS cell looks; a sorting or filtering proxy neither filters nor sorts by
// them, so it passes such an update on without placing the row anew.
const QList<int> kDMSLookRoles = {Qt::DisplayRole, Qt::ForegroundRole, DeviceListModel::StaleRole,
                                  DeviceListModel::DMSToneRole};
} // namespace

DeviceListModel::DeviceListModel(const Clock* clock, QObject* parent) : QAbstractTableModel(parent), m_clock(clock) {}

DeviceListModel::~DeviceListModel() = default;

// ---- the whole list

void DeviceListModel::forgetListPositions() {
    // Drops everything stored by row number, since a new list may put any device in any row. The
    // tallies are left to the caller: resetTo marks them for a recount, while takeDevicesForRework
    // keeps the last counts as long as the list is out.
    invalidateStaleSlots();
    m_serialIndexValid = false;
    m_rowOfSerial = {};
    m_sortKeysValid = false;
    m_serialKeys = {};
    m_hasSerialKey = {};
    m_dateKeys = {};
}

void DeviceListModel::resetTo(QList<MSPDevice> devices, std::optional<QSet<QString>> stale) {
    beginResetModel();
    m_devices = std::move(devices);
    // Without a new set the old marks stay. They are kept by device id, so they still fit when the
    // rows are in another order.
    if (stale)
        m_stale = std::move(*stale);
    // Must happen before endResetModel, because views read the model again as soon as the reset
    // ends.
    m_talliesCounted = false;
    forgetListPositions();
    endResetModel();
}

void DeviceListModel::setDevices(QList<MSPDevice> devices, std::optional<QSet<QString>> stale) {
    resetTo(std::move(devices), std::move(stale));
    emit deviceListReplaced();
    emit devicesChanged();
    emit filterOptionsChanged();
    emit serverCountsChanged();
}

void DeviceListModel::setDmsList(QList<MDMServer> servers) {
    m_dmsList = std::move(servers);
    // Tallies not counted yet need no update: their first rebuild reads the new server list
    // anyway.
    if (m_talliesCounted)
        m_tallies.setServers(m_dmsList, m_devices);
    // Server names only change the shown text: the DMS sort key is the live name alone.
    emitDMSColumn();
    emit dmsListChanged();
    emit filterOptionsChanged();
    emit serverCountsChanged();
}

void DeviceListModel::clearStaleMarks() {
    if (m_stale.isEmpty())
        return;
    m_stale.clear();
    emitDMSColumn();
}

QList<MSPDevice> DeviceListModel::takeDevicesForRework() {
    QList<MSPDevice> devices;
    beginResetModel();
    // Moving the list out leaves the model without a share in it, so the caller can edit it
    // without a copy being made on the model's account. Until finishRework the table has no rows,
    // but the stale ids are kept.
    devices = std::exchange(m_devices, {});
    forgetListPositions();
    endResetModel();
    return devices;
}

void DeviceListModel::finishRework(QList<MSPDevice> devices, QSet<QString> stale, DMSStaleTimes staleTimes,
                                   QDateTime judgedAt) {
    // Has to come first, because the reset inside it throws away the stale times that are stored
    // below.
    setDevices(std::move(devices), std::move(stale));
    // Times that don't match the list row for row can't be used. The given marks are still shown,
    // and the slots stay invalid until the next full judgement.
    if (staleTimes.size() != size_t(m_devices.size()))
        return;
    // The marks the plan judged, read off its times at the instant it judged them.
    const qint64 at = judgedAt.toMSecsSinceEpoch();
    // Using the plan's own instant keeps these flags equal to the given stale set. With a later
    // clock reading, a name that expired in between would be flagged here yet missing from the
    // set, and judgeAllStaleMarks would see no change to announce.
    m_markedAt.resize(staleTimes.size());
    for (size_t i = 0; i < staleTimes.size(); ++i)
        m_markedAt[i] = at > staleTimes[i];
    m_staleTimes = std::move(staleTimes);
    m_staleSlotsValid = true;
}

const DeviceTallies& DeviceListModel::tallies() const {
    // Counted on first request, then kept up to date by replaceAt and setDmsList until the next
    // reset.
    if (!m_talliesCounted) {
        m_tallies.rebuild(m_devices, m_dmsList);
        m_talliesCounted = true;
    }
    return m_tallies;
}

// ---- devices changed in place

void DeviceListModel::replaceAt(const QList<std::pair<qsizetype, MSPDevice>>& replacements) {
    if (replacements.isEmpty())
        return;
    bool options = false;
    bool servers = false;
    QList<qsizetype> positions;
    positions.reserve(replacements.size());
    for (const auto& [position, device] : replacements) {
        // The tallies need the old device to subtract it, so this comes before the list entry is
        // overwritten.
        if (m_talliesCounted) {
            const DeviceTallies::Change change = m_tallies.replace(m_devices.at(position), device);
            options = options || change.options;
            servers = servers || change.servers;
        }
        // Matched by serial number, a replaced device normally keeps it; a changed one moves its entries.
        if (m_serialIndexValid && !m_rowOfSerial.contains(device.serialNumber))
            m_serialIndexValid = false;
        m_devices[position] = device;
        // Patched before dataChanged goes out, because a sorting proxy compares the changed rows
        // while it handles that signal.
        if (m_sortKeysValid) {
            const size_t row = size_t(position);
            m_hasSerialKey[row] = naturalSortKey(device.serialNumber, &m_serialKeys[row]);
            m_dateKeys[row] = dateKey(device);
        }
        positions.append(position);
    }
    // emitRuns joins only ascending neighbours, and the replacements may arrive in any order.
    std::sort(positions.begin(), positions.end());
    // No roles: a proxy filters and sorts the changed rows again (and only them).
    emitRuns(positions, 0, kDeviceColumnCount - 1, {});
    emit devicesUpdated(positions);
    emit devicesChanged();
    if (options)
        emit filterOptionsChanged();
    if (servers)
        emit serverCountsChanged();
}

// Only the first device with the serial is replaced. An unknown serial is ignored, and an equal
// device causes no signals.
void DeviceListModel::replaceDevice(const MSPDevice& device) {
    const QList<MSPDevice>& listed = m_devices;
    for (qsizetype i = 0; i < listed.size(); ++i) {
        if (listed.at(i).serialNumber == device.serialNumber) {
            if (!(listed.at(i) == device))
                replaceAt({{i, device}});
            return;
        }
    }
}

void DeviceListModel::replaceDevices(const QList<MSPDevice>& changed) {
    if (changed.isEmpty())
        return;
    if (changed.size() == 1) {
        replaceDevice(changed.first());
        return;
    }
    // Serial -> index into `changed`; a serial listed twice takes its later entry. Each serial replaces the
    // first device that carries it, as replaceDevice does.
    QHash<QString, qsizetype> wanted;
    wanted.reserve(changed.size());
    for (qsizetype i = 0; i < changed.size(); ++i)
        wanted.insert(changed[i].serialNumber, i);
    QList<std::pair<qsizetype, MSPDevice>> replacements;
    const QList<MSPDevice>& listed = m_devices;
    // Walks the list once and stops when every wanted serial has been found.
    for (qsizetype i = 0; i < listed.size() && !wanted.isEmpty(); ++i) {
        const auto it = wanted.constFind(listed.at(i).serialNumber);
        if (it == wanted.cend())
            continue;
        // Read through the iterator before the erase makes it invalid. The erase in turn keeps a
        // second device with the same serial from being replaced too.
        const MSPDevice& device = changed.at(*it);
        wanted.erase(it);
        if (!(listed.at(i) == device))
            replacements.append({i, device});
    }
    // When every device was equal or unknown this list is empty, and nothing is announced.
    replaceAt(replacements);
}

void DeviceListModel::applyWriteBack(qsizetype position, const MSPDevice& device, bool freshCacheEntry) {
    replaceAt({{position, device}});
    if (!m_staleSlotsValid) {
        // The list is between a sync's fetch and its rework, which judges every mark when it ends.
        if (freshCacheEntry && m_stale.contains(device.apiID)) {
            // Without stale times there is nothing to judge by, so the mark is removed directly: a
            // name just cached is not stale.
            m_stale.remove(device.apiID);
            emitStaleRows({position});
            emit staleMarksChanged({position});
            emit devicesChanged();
        }
        return;
    }
    // The age limit counts from this moment: with a lifetime of 60 seconds, a name written at
    // 1,000,000 ms is stale after 1,060,000 ms. An unassigned device never gets a mark. Without a
    // fresh cache entry the earlier time stands.
    if (freshCacheEntry && size_t(position) < m_staleTimes.size())
        m_staleTimes[size_t(position)] =
            isAssigned(device) ? m_clock->now().toMSecsSinceEpoch() + kDMSCacheTTLSeconds * 1000 : kNeverStale;
    // Every mark, not only this device's: other names may have passed their age limit since the last judgement,
    // and the banner counts them now.
    judgeAllStaleMarks();
}

// ---- stale marks

void DeviceListModel::setStaleSet(QSet<QString> stale) {
    if (stale == m_stale)
        return;
    // Only the devices whose mark flips are announced, so a table repaints rows instead of re-reading the
    // whole list.
    QSet<QString> flipped;
    // Collects the ids found in just one of the two sets: old A, B and new B, C flip A and C,
    // while B is not repainted.
    for (const QString& id : std::as_const(m_stale))
        if (!stale.contains(id))
            flipped.insert(id);
    for (const QString& id : std::as_const(stale))
        if (!m_stale.contains(id))
            flipped.insert(id);
    m_stale = std::move(stale);
    QList<qsizetype> positions;
    // Ends once there are as many rows as flipped ids. An id that no listed device carries adds no
    // row and makes the loop run to the end.
    for (qsizetype i = 0; i < m_devices.size() && positions.size() < flipped.size(); ++i)
        if (flipped.contains(m_devices.at(i).apiID))
            positions.append(i);
    emitStaleRows(positions);
    emit staleMarksChanged(positions);
    emit devicesChanged();
}

void DeviceListModel::judgeStaleMarks(const DMSCache& cache) {
    // Rebuilds the times for all rows, which makes the slots valid again after a reset.
    m_staleTimes.assign(size_t(m_devices.size()), kNeverStale);
    m_markedAt.assign(size_t(m_devices.size()), 0);
    for (qsizetype i = 0; i < m_devices.size(); ++i) {
        const MSPDevice& d = m_devices.at(i);
        const auto it = cache.constFind(d.apiID);
        m_staleTimes[size_t(i)] = staleAfterMs(d, it != cache.constEnd() ? &*it : nullptr);
        // Starts from the marks shown now, so that the judgement below announces only real
        // changes.
        m_markedAt[size_t(i)] = m_stale.contains(d.apiID);
    }
    m_staleSlotsValid = true;
    judgeAllStaleMarks();
}

void DeviceListModel::judgeStaleMarks(const QList<MSPDevice>& changed, const CacheRowLookup& rowOf) {
    if (!m_staleSlotsValid) {
        // The list is between a sync's fetch and its rework, which judges every mark when it ends.
        setStaleSet(restaleChangedDevices(m_stale, changed, rowOf, m_clock->now()));
        return;
    }
    // The changed devices' times, found as applyChangedDevices finds them: mostly in list order, so one
    // comparison per device, the rest through their ids.
    const QList<MSPDevice>& listed = m_devices;
    const auto take = [&](qsizetype i) {
        const MSPDevice& d = listed.at(i);
        m_staleTimes[size_t(i)] = staleAfterMs(d, rowOf(d.apiID));
    };
    // With rows A, B, C, D and changes B, D this one pass finds both. With changes D, B it finds D
    // at the end of the list, and B is left for the search by id.
    qsizetype next = 0;
    QSet<QString> seen;
    for (qsizetype i = 0; i < listed.size() && next < changed.size(); ++i) {
        if (listed.at(i).apiID == changed.at(next).apiID) {
            seen.insert(changed.at(next).apiID);
            take(i);
            ++next;
        }
    }
    if (next < changed.size()) {
        // An id listed twice among the changes is already in seen once its first entry matched, so
        // it doesn't cause a second scan.
        QSet<QString> rest;
        for (qsizetype k = next; k < changed.size(); ++k)
            if (!seen.contains(changed.at(k).apiID))
                rest.insert(changed.at(k).apiID);
        for (qsizetype i = 0; i < listed.size() && !rest.isEmpty(); ++i)
            if (rest.contains(listed.at(i).apiID))
                take(i);
    }
    // Every mark, not only the changed devices': other entries may have passed their age limit meanwhile.
    judgeAllStaleMarks();
}

// Relies on a slot's number being its device's row. That holds because each reset drops the slots
// and replaceAt leaves every device in its place. Empty slots mean there is nothing to judge.
void DeviceListModel::judgeAllStaleMarks() {
    const qint64 now = m_clock->now().toMSecsSinceEpoch();
    QList<qsizetype> flipped;
    const size_t n = std::min(m_staleTimes.size(), m_markedAt.size());
    for (size_t i = 0; i < n; ++i) {
        // The limit itself still counts as fresh: a time of 1000 is not stale at 1000, but is at
        // 1001.
        const char stale = now > m_staleTimes[i];
        if (stale != m_markedAt[i]) {
            m_markedAt[i] = stale;
            flipped.append(qsizetype(i));
        }
    }
    // No flip means no signal, so judging often costs a scan but no repaint.
    if (flipped.isEmpty())
        return;
    for (const qsizetype at : std::as_const(flipped)) {
        const QString& id = m_devices.at(at).apiID;
        if (m_markedAt[size_t(at)])
            m_stale.insert(id);
        else
            m_stale.remove(id);
    }
    emitStaleRows(flipped);
    emit staleMarksChanged(flipped);
    emit devicesChanged();
}

// The flag and both arrays go together. While the flag is off, write-backs and judgements of
// changed devices work on the id set alone.
void DeviceListModel::invalidateStaleSlots() {
    m_staleSlotsValid = false;
    m_staleTimes = {};
    m_markedAt = {};
}

// ---- row announcements

void DeviceListModel::emitRuns(const QList<qsizetype>& rows, int firstColumn, int lastColumn, const QList<int>& roles) {
    // Expects ascending rows and sends one signal per unbroken run: 2, 3, 4, 7 give one for 2 to 4
    // and one for 7.
    const qsizetype count = m_devices.size();
    qsizetype i = 0;
    while (i < rows.size()) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        // A run that reaches outside the list is left out as a whole, not cut to fit.
        if (rows[i] >= 0 && rows[j] < count)
            emit dataChanged(index(int(rows[i]), firstColumn), index(int(rows[j]), lastColumn), roles);
        i = j + 1;
    }
}

// Limited to the DMS cell and its look roles, so a mark that flips doesn't make a proxy sort or
// filter the row again.
void DeviceListModel::emitStaleRows(const QList<qsizetype>& rows) {
    const int dms = int(DeviceColumn::AssignedDMS);
    emitRuns(rows, dms, dms, kDMSLookRoles);
}

void DeviceListModel::emitDMSColumn() {
    const int dms = int(DeviceColumn::AssignedDMS);
    // An empty list has no last row to name; its number would be -1.
    if (!m_devices.isEmpty())
        emit dataChanged(index(0, dms), index(int(m_devices.size()) - 1, dms), kDMSLookRoles);
}

// ---- for a table

void DeviceListModel::ensureSerialIndex() const {
    if (m_serialIndexValid)
        return;
    // A serial in rows 2 and 5 is entered as 5 first and then overwritten with 2.
    m_rowOfSerial.clear();
    m_rowOfSerial.reserve(m_devices.size());
    // Walk backwards so the first device with a serial is the one a selection names.
    for (qsizetype i = m_devices.size() - 1; i >= 0; --i)
        m_rowOfSerial[m_devices.at(i).serialNumber] = int(i);
    m_serialIndexValid = true;
}

void DeviceListModel::ensureSortKeys() const {
    if (m_sortKeysValid)
        return;
    const size_t n = size_t(m_devices.size());
    // Each array gets one entry per row, which lets replaceAt update a single position later.
    m_serialKeys.assign(n, std::string());
    m_hasSerialKey.assign(n, false);
    m_dateKeys.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const MSPDevice& d = m_devices.at(qsizetype(i));
        // The result tells whether a key could be made; compareSerials must not use the key
        // otherwise.
        m_hasSerialKey[i] = naturalSortKey(d.serialNumber, &m_serialKeys[i]);
        m_dateKeys[i] = dateKey(d);
    }
    m_sortKeysValid = true;
}

int DeviceListModel::rowOfSerial(const QString& serial) const {
    ensureSerialIndex();
    // -1 stands for a serial that no listed device carries.
    return m_rowOfSerial.value(serial, -1);
}

int DeviceListModel::compareSerials(int leftRow, int rightRow) const {
    ensureSortKeys();
    const QString& a = m_devices.at(leftRow).serialNumber;
    const QString& b = m_devices.at(rightRow).serialNumber;
    // A key can only be compared with another key, so if either row lacks one, both serials are
    // compared as text.
    if (!m_hasSerialKey[size_t(leftRow)] || !m_hasSerialKey[size_t(rightRow)])
        return naturalCompare(a, b);
    const int c = m_serialKeys[size_t(leftRow)].compare(m_serialKeys[size_t(rightRow)]);
    if (c != 0)
        return c < 0 ? -1 : 1;
    // Different serials can share a key. The exact comparison then decides, so on this path only
    // identical serials count as equal and the order doesn't depend on their rows.
    const int plain = a.compare(b, Qt::CaseSensitive);
    return plain < 0 ? -1 : (plain > 0 ? 1 : 0);
}

int DeviceListModel::compareDates(int leftRow, int rightRow) const {
    ensureSortKeys();
    const qint64 a = m_dateKeys[size_t(leftRow)];
    const qint64 b = m_dateKeys[size_t(rightRow)];
    // Compared rather than subtracted, because the smallest value used for a missing date would
    // overflow. Two devices without a date are equal.
    return a < b ? -1 : (a > b ? 1 : 0);
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : int(m_devices.size());
}
int DeviceListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kDeviceColumnCount;
}

QString DeviceListModel::columnTitle(DeviceColumn column) {
    switch (column) {
    case DeviceColumn::Status:
        return QStringLiteral("Status");
    case DeviceColumn::Model:
        return QStringLiteral("Model");
    case DeviceColumn::Serial:
        return QStringLiteral("Serial");
    case DeviceColumn::AssignedDMS:
        return QStringLiteral("Assigned DMS");
    case DeviceColumn::Date:
        return QStringLiteral("Date");
    }
    return {};
}

QString DeviceListModel::dateText(const std::optional<QDateTime>& date) {
    if (!date)
        return QStringLiteral("-");
    return MSPService::abbreviatedDateText(*date);
}

QVariant DeviceListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The range check comes before the section is cast to a column.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kDeviceColumnCount)
        return columnTitle(DeviceColumn(section));
    return {};
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    // Guards against an index obtained before the list became shorter or was taken out for rework.
    if (!index.isValid() || index.row() >= m_devices.size())
        return {};
    const MSPDevice& d = m_devices.at(index.row());
    switch (role) {
    case SerialRole:
        return d.serialNumber;
    case StaleRole:
        return m_stale.contains(d.apiID);
    case AssignedRole:
        return isAssigned(d);
    case DMSToneRole:
        // The stale mark wins over the other two tones, even for a name that came from a live
        // lookup.
        if (m_stale.contains(d.apiID))
            return int(DMSTone::Stale);
        return int(d.liveDMS ? DMSTone::Live : DMSTone::Listed);
    case Qt::DisplayRole:
        switch (DeviceColumn(index.column())) {
        case DeviceColumn::Status:
            return isAssigned(d) ? QStringLiteral("Assigned") : QStringLiteral("Unassigned");
        case DeviceColumn::Model:
            // The substitute text exists only for display; the device's own model stays empty.
            return d.model.isEmpty() ? QStringLiteral("Unknown Device") : d.model;
        case DeviceColumn::Serial:
            return d.serialNumber;
        case DeviceColumn::AssignedDMS:
            // Worked out from the server list at each read, which is why setDmsList only has to
            // announce the column.
            return knownDMSText(d, m_dmsList);
        case DeviceColumn::Date:
            return dateText(d.addedDate);
        }
        break;
    default:
        break;
    }
    // Reached for roles and columns without a value, which tells the view to use its defaults.
    return {};
}
