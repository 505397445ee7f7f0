#include "search/IndexSearchEngine.h"

#include "common/Log.h"
#include "store/Store.h"

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstring>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace {

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Distinct texts numbered in the order first seen.
class TextTable {
public:
    uint32_t number(std::string_view text) {
        if (text == m_last && !m_texts.empty())
            return m_lastNumber;
        auto it = m_numbers.find(text);
        if (it == m_numbers.end()) {
            it = m_numbers.emplace(std::string(text), uint32_t(m_texts.size())).first;
            m_texts.emplace_back(text);
        }
        m_last = it->first;
        m_lastNumber = it->second;
        return it->second;
    }
    std::vector<std::string>& texts() { return m_texts; }
    const std::vector<std::string>& texts() const { return m_texts; }

private:
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> m_numbers;
    std::vector<std::string> m_texts;
    std::string_view m_last;
    uint32_t m_lastNumber = 0;
};

// What QString::toLower() makes of the text, as UTF-8. Most texts are ASCII and skip the conversion.
void appendLowered(std::string& out, std::string_view text) {
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        for (char c : text)
            out.push_back(c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c);
        return;
    }
    const QByteArray lowered = QString::fromUtf8(text.data(), qsizetype(text.size())).toLower().toUtf8();
    out.append(lowered.constData(), size_t(lowered.size()));
}

std::string lowered(std::string_view text) {
    std::string out;
    appendLowered(out, text);
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

template <typename T> void permute(std::vector<T>& values, const std::vector<uint32_t>& order) {
    std::vector<T> out;
    out.reserve(values.size());
    for (uint32_t i : order)
        out.push_back(values[i]);
    values.swap(out);
}

} // namespace

// What a build has read so far, in store order.
// The display order's keys of one row side by side. The first eight bytes of the serial number (big-endian,
// so comparing the numbers compares the bytes) settle most ties without touching the serial texts.
struct SortKey {
    qint64 syncedAt;
    uint32_t organization;
    uint32_t row;
    uint64_t serialHead;
};

struct IndexSearchEngine::Build {
    quint64 revision = 0;
    qint64 lastRowId = 0;
    bool tooLarge = false;
    bool allRead = false;
    bool sorted = false;
    // Each slice of rows read is sorted on its own into a run; once all are read, each step merges the runs
    // pairwise, so ordering a million rows never holds the events up for long.
    std::vector<SortKey> keys, merged;
    std::vector<size_t> runEnds;
    std::vector<uint32_t> order; // display order, once sorted
    std::vector<qint64> rowIds, syncedAt;
    std::vector<uint32_t> organization, model, dmsName, serialStart, textStart;
    std::string serials, text;
    TextTable organizations, models, dmsNames;

    void add(const Store::IndexSearchRow& row) {
        lastRowId = row.rowId;
        rowIds.push_back(row.rowId);
        syncedAt.push_back(row.lastSyncedAtMs);
        organization.push_back(organizations.number(row.organizationName));
        model.push_back(models.number(row.model));
        dmsName.push_back(dmsNames.number(row.assignedServerName));
        serialStart.push_back(uint32_t(serials.size()));
        serials.append(row.serialNumber);
        textStart.push_back(uint32_t(text.size()));
        appendLowered(text, row.serialNumber);
        text.push_back('\0');
        appendLowered(text, row.imei);
        text.push_back('\0');
        appendLowered(text, row.orderNumber);
        text.push_back('\0');
        tooLarge = tooLarge || text.size() > std::numeric_limits<uint32_t>::max() ||
                   serials.size() > std::numeric_limits<uint32_t>::max();
    }

    std::string_view serialOf(uint32_t i) const {
        const size_t end = i + 1 < serialStart.size() ? serialStart[i + 1] : serials.size();
        return std::string_view(serials.data() + serialStart[i], end - serialStart[i]);
    }
    // Newest sync first, then organization name and serial number as UTF-8 bytes (which compare as Unicode
    // scalar values do); store order breaks the remaining ties, as a stable sort in store order would.
    bool before(const SortKey& x, const SortKey& y) const {
        if (x.syncedAt != y.syncedAt)
            return x.syncedAt > y.syncedAt;
        if (x.organization != y.organization) {
            const std::vector<std::string>& names = organizations.texts();
            if (const int c = names[x.organization].compare(names[y.organization]))
                return c < 0;
        }
        if (x.serialHead != y.serialHead)
            return x.serialHead < y.serialHead;
        if (const int c = serialOf(x.row).compare(serialOf(y.row)))
            return c < 0;
        return x.row < y.row;
    }
    // Keys for the rows read since the last run, sorted as a run of their own.
    void sortNewRows() {
        const size_t from = keys.size();
        for (size_t i = from; i < rowIds.size(); ++i) {
            const std::string_view serial = serialOf(uint32_t(i));
            uint64_t head = 0;
            for (size_t k = 0; k < 8; ++k)
                head = (head << 8) | (k < serial.size() ? static_cast<unsigned char>(serial[k]) : 0);
            keys.push_back({syncedAt[i], organization[i], uint32_t(i), head});
        }
        if (keys.size() == from)
            return;
        std::sort(keys.begin() + qsizetype(from), keys.end(),
                  [this](const SortKey& x, const SortKey& y) { return before(x, y); });
        runEnds.push_back(keys.size());
    }
    // One pass of pairwise merges; true once a single run is left.
    bool mergePass() {
        if (runEnds.size() <= 1)
            return true;
        merged.resize(keys.size());
        std::vector<size_t> ends;
        size_t start = 0;
        const auto less = [this](const SortKey& x, const SortKey& y) { return before(x, y); };
        for (size_t r = 0; r < runEnds.size(); r += 2) {
            const size_t middle = runEnds[r];
            const size_t end = r + 1 < runEnds.size() ? runEnds[r + 1] : middle;
            std::merge(keys.begin() + qsizetype(start), keys.begin() + qsizetype(middle),
                       keys.begin() + qsizetype(middle), keys.begin() + qsizetype(end),
                       merged.begin() + qsizetype(start), less);
            ends.push_back(end);
            start = end;
        }
        keys.swap(merged);
        runEnds.swap(ends);
        return runEnds.size() <= 1;
    }
};

IndexSearchEngine::IndexSearchEngine(Store& store) : m_store(store) {}

IndexSearchEngine::~IndexSearchEngine() = default;

bool IndexSearchEngine::refresh() {
    for (;;) {
        switch (buildStep(qsizetype(1) << 40)) {
        case BuildProgress::Current:
            return true;
        case BuildProgress::Failed:
            return false;
        case BuildProgress::Partial:
            break;
        }
    }
}

IndexSearchEngine::BuildProgress IndexSearchEngine::buildStep(qsizetype maxRows) {
    const quint64 revision = m_store.indexRevision();
    if (!m_build && m_built && revision == m_builtRevision)
        return BuildProgress::Current;
    // A change of the index between two slices makes what was read so far useless.
    if (!m_build || m_build->revision != revision) {
        m_build = std::make_unique<Build>();
        m_build->revision = revision;
    }
    Build& b = *m_build;
    if (!b.allRead) {
        const qsizetype read =
            m_store.scanIndexForSearch(b.lastRowId, maxRows, [&b](const Store::IndexSearchRow& row) { b.add(row); });
        if (read < 0 || b.tooLarge) {
            if (b.tooLarge)
                qCWarning(lcData, "The device index is too large to search");
            m_build.reset();
            return BuildProgress::Failed;
        }
        b.sortNewRows();
        b.allRead = read < maxRows;
        return BuildProgress::Partial;
    }
    // Each merge pass and laying out the rows take a slice each, so no slice holds the events up for long.
    if (!b.sorted) {
        if (b.mergePass())
            takeOrder(b);
        return BuildProgress::Partial;
    }
    finish(b);
    m_builtRevision = b.revision;
    m_built = true;
    m_build.reset();
#ifdef __GLIBC__
    // The build's scaffolding was several times the size of the result; hand it back to the system.
    malloc_trim(0);
#endif
    return BuildProgress::Current;
}

void IndexSearchEngine::takeOrder(Build& b) {
    const size_t n = b.keys.size();
    b.order.resize(n);
    for (size_t i = 0; i < n; ++i)
        b.order[i] = b.keys[i].row;
    std::vector<SortKey>().swap(b.keys);
    std::vector<SortKey>().swap(b.merged);
    std::string().swap(b.serials);
    std::vector<uint32_t>().swap(b.serialStart);
    b.sorted = true;
}

void IndexSearchEngine::finish(Build& b) {
    const size_t n = b.rowIds.size();
    const std::vector<uint32_t>& order = b.order;
    b.textStart.push_back(uint32_t(b.text.size()));

    std::string sortedText;
    sortedText.reserve(b.text.size());
    std::vector<uint32_t> sortedStart;
    sortedStart.reserve(n + 1);
    for (uint32_t i : order) {
        sortedStart.push_back(uint32_t(sortedText.size()));
        sortedText.append(b.text, b.textStart[i], b.textStart[i + 1] - b.textStart[i]);
    }
    sortedStart.push_back(uint32_t(sortedText.size()));
    std::string().swap(b.text);
    std::vector<uint32_t>().swap(b.textStart);

    permute(b.rowIds, order);
    permute(b.syncedAt, order);
    permute(b.organization, order);
    permute(b.model, order);
    permute(b.dmsName, order);

    m_rowIds.swap(b.rowIds);
    m_syncedAtMs.swap(b.syncedAt);
    m_organization.swap(b.organization);
    m_model.swap(b.model);
    m_dmsName.swap(b.dmsName);
    m_textStart.swap(sortedStart);
    m_text.swap(sortedText);
    const auto lowerAll = [](std::vector<std::string>& texts) {
        for (std::string& t : texts)
            t = lowered(t);
    };
    lowerAll(b.organizations.texts());
    lowerAll(b.models.texts());
    lowerAll(b.dmsNames.texts());
    m_organizations.swap(b.organizations.texts());
    m_models.swap(b.models.texts());
    m_dmsNames.swap(b.dmsNames.texts());
}

std::pair<size_t, size_t> IndexSearchEngine::freshnessRange(FreshnessFilter filter, const QDateTime& now,
                                                            double threshold) const {
    const size_t n = m_rowIds.size();
    if (filter == FreshnessFilter::All)
        return {0, n};
    // Rows are ordered newest first, so the fresh ones (age <= threshold) come before the stale ones.
    const qint64 nowMs = now.toMSecsSinceEpoch();
    const double thresholdMs = threshold * 1000.0;
    const auto firstStale = std::partition_point(m_syncedAtMs.begin(), m_syncedAtMs.end(),
                                                 [&](qint64 t) { return double(nowMs - t) <= thresholdMs; });
    const size_t split = size_t(firstStale - m_syncedAtMs.begin());
    return filter == FreshnessFilter::Fresh ? std::pair<size_t, size_t>{0, split} : std::pair<size_t, size_t>{split, n};
}

QList<qint64> IndexSearchEngine::search(const QString& query, FreshnessFilter filter, const QDateTime& now,
                                        double threshold) const {
    const QString normalized = normalizeSearchQuery(query);
    const auto [first, last] = freshnessRange(filter, now, threshold);
    QList<qint64> out;
    if (normalized.isEmpty()) {
        const size_t end = std::min(last, first + size_t(kIndexedLimitEmptyQuery));
        for (size_t i = first; i < end; ++i)
            out.append(m_rowIds[i]);
        return out;
    }
    const QByteArray needleBytes = normalized.toUtf8();
    const std::string_view needle(needleBytes.constData(), size_t(needleBytes.size()));
    if (needle.find('\0') != std::string_view::npos) {
        // Fields are separated by NULs in the shared text, so such a query is tested field by field.
        const QList<GlobalDeviceIndexEntry> rows = filterIndexEntries(
            m_store.indexEntries().value_or(QList<GlobalDeviceIndexEntry>()), query, filter, now, threshold);
        for (const GlobalDeviceIndexEntry& e : rows)
            out.append(e.rowId);
        return out;
    }
    const auto hits = [&](const std::vector<std::string>& texts) {
        std::vector<char> hit(texts.size());
        for (size_t i = 0; i < texts.size(); ++i)
            hit[i] = contains(texts[i], needle);
        return hit;
    };
    const std::vector<char> organizationHit = hits(m_organizations);
    const std::vector<char> modelHit = hits(m_models);
    const std::vector<char> dmsHit = hits(m_dmsNames);

    const char* text = m_text.data();
    const size_t textEnd = last > first ? m_textStart[last] : 0;
    size_t nextTextHit = 0; // the first text match at or after the current row's text, or textEnd
    bool scanned = false;
    for (size_t i = first; i < last; ++i) {
        bool hit = organizationHit[m_organization[i]] || modelHit[m_model[i]] || dmsHit[m_dmsName[i]];
        if (!hit) {
            const size_t start = m_textStart[i];
            if (!scanned || nextTextHit < start) {
                const void* found = memmem(text + start, textEnd - start, needle.data(), needle.size());
                nextTextHit = found ? size_t(static_cast<const char*>(found) - text) : textEnd;
                scanned = true;
            }
            hit = nextTextHit < m_textStart[i + 1];
        }
        if (hit) {
            out.append(m_rowIds[i]);
            if (out.size() == kIndexedLimitQuery)
                break;
        }
    }
    return out;
}

QList<GlobalDeviceIndexEntry> IndexSearchEngine::filteredEntries(const QString& query, FreshnessFilter filter,
                                                                 const QDateTime& now, double threshold) {
    if (!refresh() && !m_built)
        return {};
    return m_store.indexEntriesByRowIds(search(query, filter, now, threshold))
        .value_or(QList<GlobalDeviceIndexEntry>());
}

size_t IndexSearchEngine::memoryBytes() const {
    size_t bytes = m_rowIds.capacity() * sizeof(qint64) + m_syncedAtMs.capacity() * sizeof(qint64) +
                   (m_organization.capacity() + m_model.capacity() + m_dmsName.capacity() + m_textStart.capacity()) *
                       sizeof(uint32_t) +
                   m_text.capacity();
    for (const auto* texts : {&m_organizations, &m_models, &m_dmsNames})
        for (const std::string& t : *texts)
            bytes += sizeof(std::string) + t.capacity();
    return bytes;
}
