/*
 * Decides which devices a dashboard list shows and in what order, and derives option lists, counts
 * and labels from the same device data. Filtering builds one DeviceMatcher, keeps the devices it
 * accepts, then sorts them through deviceLessThan, which asks compareDevices about one column at a
 * time. Results depend on the arguments alone, so callers must call again after a change.
 * naturalCompare and naturalSortKey express one ordering in two forms and have to be changed
 * together.
 */
#include "dashboard/DashboardFilters.h"

#include <QHash>

#include <algorithm>
#include <set>

bool isAssigned(const MSPDevice& device) {
    return device.mdmStatus == QLatin1String(kAssignedStatus);
}

QList<DeviceSortKey> defaultSortOrder() {
    return {DeviceSortKey{DeviceColumn::Date, false}};
}

namespace {
// Reduces a comparison result of any magnitude to -1, 0 or 1.
int sign(qint64 v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

int plainCompare(const QString& a, const QString& b) {
    return sign(a.compare(b, Qt::CaseSensitive));
}
} // namespace

// Walks both texts in step, taking a pair of digit runs as one unit and other characters singly.
// The result is 0 only for identical texts.
int naturalCompare(const QString& a, const QString& b) {
    const QChar* pa = a.constData();
    const QChar* pb = b.constData();
    const qsizetype na = a.size();
    const qsizetype nb = b.size();
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < na && j < nb) {
        const QChar ca = pa[i];
        const QChar cb = pb[j];
        if (ca.isDigit() && cb.isDigit()) {
            qsizetype si = i;
            qsizetype sj = j;
            // Leading zeros carry no value, so they are skipped before lengths are compared; a run
            // of zeros alone ends up with length 0 and sorts below any other number.
            while (si < na && pa[si] == u'0')
                ++si;
            while (sj < nb && pb[sj] == u'0')
                ++sj;
            qsizetype ei = si;
            qsizetype ej = sj;
            while (ei < na && pa[ei].isDigit())
                ++ei;
            while (ej < nb && pb[ej].isDigit())
                ++ej;
            // Without leading zeros the longer run is the larger number: for A2 and A10 the
            // lengths are 1 and 2, giving -1. Nothing is converted to an integer, so long serials
            // cannot overflow.
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            for (qsizetype k = 0; k < ei - si; ++k) {
                const int d = pa[si + k].digitValue() - pb[sj + k].digitValue();
                if (d != 0)
                    return d < 0 ? -1 : 1;
            }
            i = ei;
            j = ej;
            continue;
        }
        if (ca != cb) {
            const char32_t fa = QChar::toCaseFolded(ca.unicode());
            const char32_t fb = QChar::toCaseFolded(cb.unicode());
            if (fa != fb)
                return fa < fb ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One text is used up and all before it was equal, so the text with characters left sorts
    // later.
    if (i < na)
        return 1;
    if (j < nb)
        return -1;
    // Reached by texts differing at most in case or leading zeros, such as A07 and A7; the plain
    // comparison puts A07 first.
    return plainCompare(a, b);
}

bool naturalSortKey(const QString& text, std::string* key) {
    key->clear();
    const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    key->reserve(size_t(n) + 4);
    for (qsizetype i = 0; i < n;) {
        const char16_t c = p[i];
        // Case folding and digit tests beyond ASCII are not reproduced in the key, so such a text
        // is refused and has to be compared directly.
        if (c >= 0x80)
            return false;
        if (c < u'0' || c > u'9') {
            key->push_back(char(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c));
            ++i;
            continue;
        }
        // A digit run: no other character maps to '0', so it meets a letter as a digit does, and two runs
        // compare by significant length, then digits.
        qsizetype start = i;
        while (i < n && p[i] >= u'0' && p[i] <= u'9')
            ++i;
        qsizetype significant = start;
        while (significant < i && p[significant] == u'0')
            ++significant;
        const qsizetype length = i - significant;
        // The length is stored in two bytes; a longer run would wrap around and sort as a short
        // one.
        if (length > 0xffff)
            return false;
        key->push_back('0');
        // The high byte goes first so that byte order equals numeric order. A10 becomes a, 0, then
        // bytes 0 and 2, then 1 and 0; A2 has length bytes 0 and 1 and therefore sorts before it.
        key->push_back(char(length >> 8));
        key->push_back(char(length & 0xff));
        for (qsizetype k = significant; k < i; ++k)
            key->push_back(char(p[k]));
    }
    return true;
}

// A device without a live DMS gets the empty text and so comes first in ascending order.
QString dmsSortKey(const MSPDevice& device) {
    return device.liveDMS.value_or(QString());
}

QDateTime addedDateSortKey(const MSPDevice& device) {
    // The earliest representable moment stands for "no date", so such devices sort as the oldest.
    static const QDateTime distantPast =
        QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::min() / 2, Qt::UTC);
    return device.addedDate ? *device.addedDate : distantPast;
}

int compareDevices(const MSPDevice& a, const MSPDevice& b, DeviceColumn column) {
    switch (column) {
    case DeviceColumn::Status:
        return plainCompare(a.mdmStatus, b.mdmStatus);
    case DeviceColumn::Model:
        return plainCompare(a.model, b.model);
    case DeviceColumn::Serial:
        return naturalCompare(a.serialNumber, b.serialNumber);
    case DeviceColumn::AssignedDMS:
        return plainCompare(dmsSortKey(a), dmsSortKey(b));
    case DeviceColumn::Date: {
        // A missing date takes the smallest value, below real dates, and two missing dates tie.
        const qint64 ta = a.addedDate ? a.addedDate->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
        const qint64 tb = b.addedDate ? b.addedDate->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
        return ta < tb ? -1 : (ta > tb ? 1 : 0);
    }
    }
    return 0;
}

bool deviceLessThan(const MSPDevice& a, const MSPDevice& b, const QList<DeviceSortKey>& order) {
    for (const DeviceSortKey& key : order) {
        const int c = compareDevices(a, b, key.column);
        // Descending order tests for c > 0 instead of negating the answer, so equal devices are
        // never "less" in either direction, as the sort algorithms require.
        if (c != 0)
            return key.ascending ? c < 0 : c > 0;
    }
    return false;
}

// Looks up the id of the chosen DMS once, so that matches needs no server list. The first server
// with that name wins; if there is none, the id stays unset and only the live DMS name can match.
DeviceMatcher::DeviceMatcher(const QString& searchText, const DeviceFilters& filters, const QList<MDMServer>& dmsList)
    : m_search(searchText), m_filters(filters) {
    if (filters.dms) {
        for (const MDMServer& server : dmsList) {
            if (server.name == *filters.dms) {
                m_dmsServerID = server.id;
                break;
            }
        }
    }
}

bool DeviceMatcher::matches(const MSPDevice& d) const {
    if (!m_search.isEmpty()) {
        const auto has = [&](const QString& field) { return field.contains(m_search, Qt::CaseInsensitive); };
        if (!(has(d.serialNumber) || has(d.model) || has(d.orderNumber) || has(d.imei)))
            return false;
    }
    // A set filter needs exact, case-sensitive equality; one set to the empty text accepts only
    // devices whose field is empty.
    const auto passes = [](const std::optional<QString>& filter, const QString& field) {
        return !filter || *filter == field;
    };
    if (!passes(m_filters.model, d.model) || !passes(m_filters.storage, d.storage) ||
        !passes(m_filters.color, d.color) || !passes(m_filters.status, d.mdmStatus) ||
        !passes(m_filters.source, d.source) || !passes(m_filters.order, d.orderNumber))
        return false;
    // Either link is enough: the live DMS name or the assigned server id.
    if (m_filters.dms) {
        const bool byName = d.liveDMS && *d.liveDMS == *m_filters.dms;
        const bool byServer = m_dmsServerID && d.assignedServerId && *d.assignedServerId == *m_dmsServerID;
        if (!byName && !byServer)
            return false;
    }
    return true;
}

QList<MSPDevice> filteredDevices(const QList<MSPDevice>& devices, const QList<MDMServer>& dmsList,
                                 const QString& searchText, const DeviceFilters& filters,
                                 const QList<DeviceSortKey>& sortOrder) {
    const DeviceMatcher matcher(searchText, filters, dmsList);
    QList<MSPDevice> result;
    for (const MSPDevice& d : devices) {
        if (matcher.matches(d))
            result.append(d);
    }
    if (!sortOrder.isEmpty()) {
        // Stability keeps devices that tie on every key in their incoming order, so rows with
        // equal dates do not swap between calls.
        std::stable_sort(result.begin(), result.end(),
                         [&](const MSPDevice& a, const MSPDevice& b) { return deviceLessThan(a, b, sortOrder); });
    }
    return result;
}

namespace {
// The member pointer selects the field to collect, so one routine serves several menus. The set
// makes the duplicate test cheap on long device lists.
QStringList distinctSorted(const QList<MSPDevice>& devices, QString MSPDevice::*field) {
    QSet<QString> seen;
    QStringList values;
    for (const MSPDevice& d : devices) {
        const QString& v = d.*field;
        if (!seen.contains(v)) {
            seen.insert(v);
            values.append(v);
        }
    }
    std::sort(values.begin(), values.end(), [](const QString& a, const QString& b) { return a < b; });
    return values;
}
} // namespace

FilterOptions filterOptions(const QList<MSPDevice>& devices, const QList<MDMServer>& dmsList) {
    FilterOptions o;
    o.model = distinctSorted(devices, &MSPDevice::model);
    o.storage = distinctSorted(devices, &MSPDevice::storage);
    o.status = distinctSorted(devices, &MSPDevice::mdmStatus);
    o.source = distinctSorted(devices, &MSPDevice::source);
    o.order = distinctSorted(devices, &MSPDevice::orderNumber);
    // The cut comes after sorting, so of 25 order numbers the first 20 in text order remain, not
    // the first 20 met among the devices.
    if (o.order.size() > kMaxOrderOptions)
        o.order.resize(kMaxOrderOptions);
    for (const MDMServer& s : dmsList)
        o.dms.append(s.name);
    std::sort(o.dms.begin(), o.dms.end(), [](const QString& a, const QString& b) { return a < b; });
    return o;
}

std::optional<MSPDevice> selectedDevice(const QList<MSPDevice>& devices, const QSet<QString>& selectedSerials) {
    // With several serials selected there is no single device to show, so the answer is the same
    // as for an empty selection.
    if (selectedSerials.size() != 1)
        return std::nullopt;
    const QString& serial = *selectedSerials.constBegin();
    for (const MSPDevice& d : devices) {
        if (d.serialNumber == serial)
            return d;
    }
    return std::nullopt;
}

QString liveLookupTimeEstimate(qsizetype n) {
    if (n < 60)
        return QStringLiteral("%1 seconds").arg(n);
    // For example, 125 devices give "2 min 5 sec" and 60 give "1 min 0 sec".
    return QStringLiteral("%1 min %2 sec").arg(n / 60).arg(n % 60);
}

qsizetype serverDeviceCount(const QList<MSPDevice>& devices, const MDMServer& server) {
    qsizetype count = 0;
    for (const MSPDevice& d : devices) {
        // Both tests share one condition, so a device matching by id and by name adds one, not
        // two.
        if ((d.assignedServerId && *d.assignedServerId == server.id) || (d.liveDMS && *d.liveDMS == server.name))
            ++count;
    }
    return count;
}

QString deviceSymbolName(const MSPDevice& device) {
    // Lower-casing is needed because the fragments are lower case and the search below is
    // case-sensitive.
    const QString text = (device.model + device.family).toLower();
    static const std::pair<const char*, const char*> table[] = {
        {"ipad", "ipad.gen2"}, {"mac", "laptopcomputer"}, {"book", "laptopcomputer"},
        {"tv", "appletv"},     {"watch", "applewatch"},
    };
    // Table order decides when several fragments occur: "macbook" already stops at "mac", while
    // "book" catches texts without it. A text with no known fragment falls through to the phone
    // icon.
    for (const auto& [fragment, symbol] : table) {
        if (text.contains(QLatin1String(fragment)))
            return QLatin1String(symbol);
    }
    return QStringLiteral("iphone.gen3");
}
