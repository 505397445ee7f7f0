#include "search/IndexSearchEngine.h"

#include "store/Log.h"
#include "store/Store.h"

#include <algorithm>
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

private:
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> m_numbers;
    std::vector<std::string> m_texts;
    std::string_view m_last;
    uint32_t m_lastNumber = 0;
};

// What QString::toLower() makes of the text, as UTF-8. Most texts are ASCII and skip the conversion.
void appendLowered(std::string& out, std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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

template <typename T>
void permute(std::vector<T>& values, const std::vector<uint32_t>& order) {
    std::vector<T> out;
    out.reserve(values.size());
    for (uint32_t i : order)
        out.push_back(values[i]);
    values.swap(out);
}

} // namespace

IndexSearchEngine::IndexSearchEngine(Store& store) : m_store(store) {}

bool IndexSearchEngine::refresh() {
    const quint64 revision = m_store.indexRevision();
    if (m_built && revision == m_builtRevision)
        return true;
    if (!build())
        return false;
    m_builtRevision = revision;
    m_built = true;
    return true;
}

bool IndexSearchEngine::build() {
    std::vector<qint64> rowIds, syncedAt;
    std::vector<uint32_t> organization, model, dmsName, serialStart, textStart;
    std::string serials, text;
    TextTable organizations, models, dmsNames;
    bool tooLarge = false;

    const bool read = m_store.scanIndexForSearch([&](const Store::IndexSearchRow& row) {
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
    });
    if (!read)
        return false;
    if (tooLarge) {
        qCWarning(lcData, "The device index is too large to search");
        return false;
    }
    const size_t n = rowIds.size();
    serialStart.push_back(uint32_t(serials.size()));
    textStart.push_back(uint32_t(text.size()));

    // Organization names compare by rank; UTF-8 bytes compare as Unicode scalar values do.
    std::vector<std::string>& orgNames = organizations.texts();
    std::vector<uint32_t> byName(orgNames.size());
    std::iota(byName.begin(), byName.end(), 0);
    std::sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) { return orgNames[a] < orgNames[b]; });
    std::vector<uint32_t> orgRank(orgNames.size());
    for (uint32_t r = 0; r < byName.size(); ++r)
        orgRank[byName[r]] = r;

    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    const auto serialOf = [&](uint32_t i) {
        return std::string_view(serials.data() + serialStart[i], serialStart[i + 1] - serialStart[i]);
    };
    // Store order breaks the remaining ties, as a stable sort of the rows in store order would.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (syncedAt[a] != syncedAt[b])
            return syncedAt[a] > syncedAt[b];
        if (organization[a] != organization[b] && orgRank[organization[a]] != orgRank[organization[b]])
            return orgRank[organization[a]] < orgRank[organization[b]];
        if (const int c = serialOf(a).compare(serialOf(b)))
            return c < 0;
        return a < b;
    });
    std::string().swap(serials);
    std::vector<uint32_t>().swap(serialStart);

    std::string sortedText;
    sortedText.reserve(text.size());
    std::vector<uint32_t> sortedStart;
    sortedStart.reserve(n + 1);
    for (uint32_t i : order) {
        sortedStart.push_back(uint32_t(sortedText.size()));
        sortedText.append(text, textStart[i], textStart[i + 1] - textStart[i]);
    }
    sortedStart.push_back(uint32_t(sortedText.size()));
    std::string().swap(text);
    std::vector<uint32_t>().swap(textStart);

    permute(rowIds, order);
    permute(syncedAt, order);
    permute(organization, order);
    permute(model, order);
    permute(dmsName, order);

    m_rowIds.swap(rowIds);
    m_syncedAtMs.swap(syncedAt);
    m_organization.swap(organization);
    m_model.swap(model);
    m_dmsName.swap(dmsName);
    m_textStart.swap(sortedStart);
    m_text.swap(sortedText);
    const auto lowerAll = [](std::vector<std::string>& texts) {
        for (std::string& t : texts)
            t = lowered(t);
    };
    lowerAll(orgNames);
    lowerAll(models.texts());
    lowerAll(dmsNames.texts());
    m_organizations.swap(orgNames);
    m_models.swap(models.texts());
    m_dmsNames.swap(dmsNames.texts());
    return true;
}

std::pair<size_t, size_t> IndexSearchEngine::freshnessRange(FreshnessFilter filter, const QDateTime& now,
                                                            double threshold) const {
    const size_t n = m_rowIds.size();
    if (filter == FreshnessFilter::All)
        return {0, n};
    // Rows are ordered newest first, so the fresh ones (age <= threshold) come before the stale ones.
    const qint64 nowMs = now.toMSecsSinceEpoch();
    const double thresholdMs = threshold * 1000.0;
    const auto firstStale = std::partition_point(m_syncedAtMs.begin(), m_syncedAtMs.end(), [&](qint64 t) {
        return double(nowMs - t) <= thresholdMs;
    });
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
        const QList<GlobalDeviceIndexEntry> rows =
            filterIndexEntries(m_store.indexEntries().value_or(QList<GlobalDeviceIndexEntry>()), query, filter, now,
                               threshold);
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
    return m_store.indexEntriesByRowIds(search(query, filter, now, threshold)).value_or(QList<GlobalDeviceIndexEntry>());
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
