#pragma once

#include "common/AppContext.h"
#include "common/Clock.h"
#include "search/IndexSearchEngine.h"
#include "search/IndexedSearch.h"
#include "search/LiveSearch.h"
#include "store/Records.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

// The two modes of the search sheet; the raw values are the labels of its "Mode" picker.
enum class SearchMode { Indexed, Live };
QString searchModeRawValue(SearchMode mode); // "Indexed", "Live Across Orgs"
std::optional<SearchMode> searchModeFromRawValue(const QString& raw);
QList<SearchMode> allSearchModes();

class LiveRunControl;
class QTimer;

// Everything the search sheet shows and does, without widgets: the query, the pickers, the indexed result
// list and the live search with its status. One object per opened sheet; dropping it ends a live run,
// which then writes nothing more.
//
// Indexed results are computed on each change of the query, the freshness filter or the store's index, but
// only while the indexed mode is shown. The sheet opens in live mode; meanwhile the index structure is built
// in short slices between events, so the indexed mode usually finds it ready (when it does not, the rest of
// the build runs at once). Each computation finishes before the next keystroke is handled, so an older
// query's result is never shown after a newer one's.
class GlobalSearchState : public QObject {
    Q_OBJECT
public:
    GlobalSearchState(const AppContext& context, QList<Item> organizations,
                      double staleThresholdSeconds = kSearchStaleThresholdSeconds, QObject* parent = nullptr);
    ~GlobalSearchState() override;

    const AppContext& context() const { return m_context; }
    const QList<Item>& organizations() const { return m_organizations; }
    // The main window hands in the current organizations; a running live search keeps the ones it started with.
    void setOrganizations(QList<Item> organizations);
    double staleThreshold() const { return m_staleThreshold; }

    const QString& query() const { return m_query; }
    // Emptying the query also empties the live search: results, status and failures go, and a run under way
    // stops.
    void setQuery(const QString& query);
    FreshnessFilter freshnessFilter() const { return m_freshnessFilter; }
    void setFreshnessFilter(FreshnessFilter filter);
    SearchMode searchMode() const { return m_searchMode; }
    void setSearchMode(SearchMode mode);
    QString normalizedQuery() const { return normalizeSearchQuery(m_query); }

    // ---- indexed mode
    const QList<GlobalDeviceIndexEntry>& filteredEntries() const { return m_filteredEntries; }
    bool isStale(const GlobalDeviceIndexEntry& entry) const;
    // Computes the indexed list again (the store's index or the clock moved).
    void refreshIndexedResults();
    const IndexSearchEngine& engine() const { return m_engine; }

    // ---- live mode
    const QList<LiveResult>& liveResults() const { return m_liveResults; }
    bool isLiveSearching() const { return m_isLiveSearching; }
    const std::optional<QString>& liveStatusText() const { return m_liveStatusText; }
    const QStringList& liveSearchErrors() const { return m_liveSearchErrors; }
    const QString& lastLiveQuery() const { return m_lastLiveQuery; }
    QList<LiveResult> filteredLiveResults() const { return filterLiveResults(m_liveResults, m_query); }
    bool queryChangedSinceLiveSearch() const;
    // Runs that have started and not yet returned, replaced and cancelled ones included.
    int liveRunsInFlight() const { return *m_runsInFlight; }

    // Return in the search field: a live search in live mode, nothing in indexed mode.
    void submitSearch();
    // Starts a run for the current query (cancelling the one under way), or says why not.
    void runLiveSearch();
    // Cancels the run under way, if any.
    void cancelLiveSearch();

signals:
    void queryChanged();
    void modeChanged();
    void indexedResultsChanged();
    void liveStateChanged();

private:
    static QCoro::Task<> performLiveSearch(QPointer<GlobalSearchState> self, quint64 generation,
                                           std::shared_ptr<LiveRunControl> control, std::shared_ptr<int> inFlight,
                                           AppContext context, QList<Item> organizations, QString query);
    bool isCurrent(quint64 generation) const { return generation == m_liveGeneration; }
    void clearLiveSearch();
    void onStoreChanged();
    void buildSlice();

    AppContext m_context;
    QList<Item> m_organizations;
    double m_staleThreshold;
    QString m_query;
    FreshnessFilter m_freshnessFilter = FreshnessFilter::All;
    SearchMode m_searchMode = SearchMode::Live;

    IndexSearchEngine m_engine;
    QList<GlobalDeviceIndexEntry> m_filteredEntries;
    bool m_indexedStale = true; // inputs changed while the indexed mode was not shown
    QTimer* m_buildTimer = nullptr;

    QList<LiveResult> m_liveResults;
    bool m_isLiveSearching = false;
    std::optional<QString> m_liveStatusText;
    QStringList m_liveSearchErrors;
    QString m_lastLiveQuery;
    quint64 m_liveGeneration = 0;
    std::shared_ptr<LiveRunControl> m_liveControl; // the last started run's
    std::shared_ptr<int> m_runsInFlight = std::make_shared<int>(0);
};

// Cancellation of one live run. Cancelling also ends the run's pause.
class LiveRunControl {
public:
    bool isCancelled() const { return m_pauses->isCut(); }
    void cancel() { m_pauses->cutShort(); }
    // Cut when the run is cancelled.
    const std::shared_ptr<SleepCut>& cut() const { return m_pauses; }
    // Waits `duration` on the sleeper, or less when the run is cancelled meanwhile.
    QCoro::Task<> pause(Sleeper* sleeper, std::chrono::milliseconds duration) const {
        return sleeper->sleepUnlessCut(duration, m_pauses);
    }

private:
    std::shared_ptr<SleepCut> m_pauses = std::make_shared<SleepCut>();
};
