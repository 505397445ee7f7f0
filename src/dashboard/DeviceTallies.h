#pragma once

#include "api/MSPDevice.h"
#include "dashboard/DashboardFilters.h"

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

// Running tallies of a device list: how many devices carry each value of the filtered attributes and how
// many devices each server's row counts. They are built in one pass over the list and then kept in step
// one device at a time, so a single change never walks 100,000 devices again.
class DeviceTallies {
public:
    // What one replacement changed.
    struct Change {
        bool options = false; // a value appeared in or vanished from an option list
        bool servers = false; // a server's count moved
    };

    void rebuild(const QList<MSPDevice>& devices, const QList<MDMServer>& servers);
    // New servers over the same devices: recounts the rows in one pass.
    void setServers(const QList<MDMServer>& servers, const QList<MSPDevice>& devices);
    Change replace(const MSPDevice& before, const MSPDevice& after);

    // The filter menus' option lists, equal to filterOptions() over the same list; sorted again only
    // after the set of values changed.
    const FilterOptions& options() const;
    // Per server of the list given last, in its order: the count serverDeviceCount() gives.
    const QList<qsizetype>& serverCounts() const { return m_serverCounts; }

private:
    // Qt's string hash is a keyed SipHash on this platform, several times slower than a plain byte hash;
    // the tallies need no protection against chosen keys (they never outlive the list they count).
    struct StringHash {
        size_t operator()(const QString& s) const noexcept {
            return std::hash<std::u16string_view>{}(
                std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size())));
        }
    };
    using Counts = std::unordered_map<QString, qsizetype, StringHash>;
    using Rows = std::unordered_map<QString, QList<int>, StringHash>;

    enum Field { Model, Storage, Status, Source, Order, FieldCount };
    static const QString& value(const MSPDevice& device, int field);
    // Adds (+1) or removes (-1) one device; true when a value's count crossed zero.
    bool countValues(const MSPDevice& device, int delta);
    bool countServers(const MSPDevice& device, int delta);
    void indexServers(const QList<MDMServer>& servers);

    std::array<Counts, FieldCount> m_values;
    QStringList m_serverNames;
    Rows m_serversByID;
    Rows m_serversByName;
    QList<qsizetype> m_serverCounts;
    mutable std::optional<FilterOptions> m_options;
};
