#pragma once

#include "api/MSPDevice.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

// Device status text that marks an assigned device everywhere.
inline constexpr const char* kAssignedStatus = "ASSIGNED";
bool isAssigned(const MSPDevice& device);

// The seven filters of the dashboard; an absent value means "no filter".
struct DeviceFilters {
    std::optional<QString> model;
    std::optional<QString> storage;
    std::optional<QString> color;
    std::optional<QString> status;
    std::optional<QString> source;
    std::optional<QString> order;
    std::optional<QString> dms;

    bool anySet() const { return model || storage || color || status || source || order || dms; }
    bool operator==(const DeviceFilters&) const = default;
};

// The table's sortable columns, left to right.
enum class DeviceColumn { Status = 0, Model, Serial, AssignedDMS, Date };
inline constexpr int kDeviceColumnCount = 5;

struct DeviceSortKey {
    DeviceColumn column = DeviceColumn::Date;
    bool ascending = false;
    bool operator==(const DeviceSortKey&) const = default;
};
// Newest first; devices without an added date last.
QList<DeviceSortKey> defaultSortOrder();

// Digit runs compare by value, letters without regard to case (the order a file browser uses), so A2
// sorts before A10. Equal-looking texts fall back to plain order to keep the ordering total.
int naturalCompare(const QString& a, const QString& b);
// A byte key whose plain order is the order of naturalCompare (ties aside: equal keys still compare the
// texts themselves), so a table can sort by it without re-parsing digit runs on every comparison. Only
// for ASCII texts; false (and no key) for any other.
bool naturalSortKey(const QString& text, std::string* key);

// The sort keys of the table's columns.
QString dmsSortKey(const MSPDevice& device);
QDateTime addedDateSortKey(const MSPDevice& device);
// Negative, zero or positive as `a` sorts before, with or after `b` under one column, ascending.
int compareDevices(const MSPDevice& a, const MSPDevice& b, DeviceColumn column);
// Strict "sorts before" under a list of keys, ties broken by the next key.
bool deviceLessThan(const MSPDevice& a, const MSPDevice& b, const QList<DeviceSortKey>& order);

// Precomputed state for testing many devices against one search text and one filter set.
class DeviceMatcher {
public:
    DeviceMatcher(const QString& searchText, const DeviceFilters& filters, const QList<MDMServer>& dmsList);
    bool matches(const MSPDevice& device) const;

private:
    QString m_search;
    DeviceFilters m_filters;
    std::optional<QString> m_dmsServerID;
};

// Search (as typed, case-insensitive containment in serial, model, order number, IMEI), the seven
// filters, then the sort; evaluated from scratch on every call.
QList<MSPDevice> filteredDevices(const QList<MSPDevice>& devices, const QList<MDMServer>& dmsList,
                                 const QString& searchText, const DeviceFilters& filters,
                                 const QList<DeviceSortKey>& sortOrder);

// Option lists of the filter menus, always from the whole lists. Plain code-point order; empty texts kept.
struct FilterOptions {
    QStringList model;
    QStringList storage;
    QStringList status;
    QStringList source;
    QStringList order; // at most kMaxOrderOptions
    QStringList dms;   // duplicates kept
};
inline constexpr int kMaxOrderOptions = 20;
FilterOptions filterOptions(const QList<MSPDevice>& devices, const QList<MDMServer>& dmsList);

// The one selected device: exactly one serial selected and a device of the whole list with it.
std::optional<MSPDevice> selectedDevice(const QList<MSPDevice>& devices, const QSet<QString>& selectedSerials);

// One second per device: "n seconds" below a minute, else "m min s sec".
QString liveLookupTimeEstimate(qsizetype deviceCount);

// Devices counted in one server's row: by server id, or failing that by DMS name; each device once.
qsizetype serverDeviceCount(const QList<MSPDevice>& devices, const MDMServer& server);

// The bundled icon name of a device: model and family joined, lower case, first fragment match wins.
QString deviceSymbolName(const MSPDevice& device);
