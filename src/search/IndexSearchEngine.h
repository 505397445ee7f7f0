#pragma once

#include "search/IndexedSearch.h"
#include "store/Records.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Store;

// The indexed search over the whole cross-organization device index, fast enough to run on every keystroke
// at a million rows. It keeps no records, only what the search needs, laid out in display order: each row's
// sync time and store identity, its organization, model and DMS name as numbers into small tables of the
// distinct lower-cased texts, and one text of the lower-cased serial number, IMEI and order number of every
// row in turn. A keystroke then tests each distinct organization, model and DMS name once, runs one
// substring scan over the shared text, walks the rows in display order and stops at the limit; the
// freshness filter is a binary search because rows are ordered newest sync first. Only the rows shown are
// read from the store as records. The structure is rebuilt only when the store's index changed.
//
// A build can run in slices (buildStep), so the sheet prepares the structure while it shows its live mode;
// a change of the index between slices starts the build again.
//
// The results are exactly those of filterIndexEntries() over the store's rows in store order.
class IndexSearchEngine {
public:
    explicit IndexSearchEngine(Store& store);
    ~IndexSearchEngine();

    // Brings the structure up to date with the store at once (finishing a build under way). False when the
    // read failed; the previous structure is kept then.
    bool refresh();
    bool isBuilt() const { return m_built; }

    enum class BuildProgress { Current, Partial, Failed };
    // Reads the next `maxRows` rows of a build, starting one when the index changed since the last build.
    BuildProgress buildStep(qsizetype maxRows);
    // Rows read per slice of a background build: a few milliseconds of work.
    static constexpr qsizetype kSliceRows = 20'000;

    // Store identities of the result rows, in display order (refresh() first).
    QList<qint64> search(const QString& query, FreshnessFilter filter, const QDateTime& now,
                         double staleThresholdSeconds = kSearchStaleThresholdSeconds) const;
    // The result rows as records, read from the store. A failed read gives no rows.
    QList<GlobalDeviceIndexEntry> filteredEntries(const QString& query, FreshnessFilter filter, const QDateTime& now,
                                                  double staleThresholdSeconds = kSearchStaleThresholdSeconds);

    qsizetype rowCount() const { return qsizetype(m_rowIds.size()); }
    // Bytes held by the structure.
    size_t memoryBytes() const;

private:
    struct Build;
    void takeOrder(Build& build);
    void finish(Build& build);
    // The display positions [first, last) that pass the freshness filter.
    std::pair<size_t, size_t> freshnessRange(FreshnessFilter filter, const QDateTime& now, double threshold) const;

    Store& m_store;
    bool m_built = false;
    quint64 m_builtRevision = 0;
    std::unique_ptr<Build> m_build; // the build under way, if any

    // One entry per row, in display order.
    std::vector<qint64> m_rowIds;
    std::vector<qint64> m_syncedAtMs;
    std::vector<uint32_t> m_organization;
    std::vector<uint32_t> m_model;
    std::vector<uint32_t> m_dmsName;
    std::vector<uint32_t> m_textStart; // one more than rows: row i owns [m_textStart[i], m_textStart[i + 1])
    // Lower-cased serial number, IMEI and order number of each row, each followed by a NUL, as UTF-8: a
    // match can never span two fields, because a normalized query holding a NUL takes the slow path.
    std::string m_text;
    // The distinct lower-cased organization names, models and DMS names, as UTF-8.
    std::vector<std::string> m_organizations;
    std::vector<std::string> m_models;
    std::vector<std::string> m_dmsNames;
};
