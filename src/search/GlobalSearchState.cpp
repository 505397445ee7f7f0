#include "search/GlobalSearchState.h"

#include "api/MSPService.h"
#include "common/Clock.h"
#include "common/WorkTracker.h"
#include "store/OrganizationCredentialStore.h"
#include "store/Store.h"

#include <QCoro/QCoroSignal>
#include <QTimer>

#include <algorithm>

QString searchModeRawValue(SearchMode mode) {
    return mode == SearchMode::Indexed ? QStringLiteral("Indexed") : QStringLiteral("Live Across Orgs");
}

std::optional<SearchMode> searchModeFromRawValue(const QString& raw) {
    for (SearchMode m : allSearchModes())
        if (searchModeRawValue(m) == raw)
            return m;
    return std::nullopt;
}

QList<SearchMode> allSearchModes() {
    return {SearchMode::Indexed, SearchMode::Live};
}

GlobalSearchState::GlobalSearchState(const AppContext& context, QList<Item> organizations, double staleThresholdSeconds,
                                     QObject* parent)
    : QObject(parent), m_context(context), m_organizations(std::move(organizations)),
      m_staleThreshold(staleThresholdSeconds), m_engine(*context.store) {
    connect(m_context.store, &Store::changed, this, &GlobalSearchState::onStoreChanged);
    m_buildTimer = new QTimer(this);
    m_buildTimer->setInterval(0);
    connect(m_buildTimer, &QTimer::timeout, this, &GlobalSearchState::buildSlice);
    m_buildTimer->start();
}

void GlobalSearchState::buildSlice() {
    if (m_engine.buildStep(IndexSearchEngine::kSliceRows) != IndexSearchEngine::BuildProgress::Partial)
        m_buildTimer->stop();
}

// A run under way learns of this at its next check, when this object is gone: it then writes nothing.
GlobalSearchState::~GlobalSearchState() {
    cancelLiveSearch();
}

void GlobalSearchState::setOrganizations(QList<Item> organizations) {
    m_organizations = std::move(organizations);
}

void GlobalSearchState::setQuery(const QString& query) {
    if (query == m_query)
        return;
    const bool hadQuery = !normalizedQuery().isEmpty();
    m_query = query;
    m_indexedStale = true;
    if (m_searchMode == SearchMode::Indexed)
        refreshIndexedResults();
    if (hadQuery && normalizedQuery().isEmpty())
        clearLiveSearch();
    emit queryChanged();
}

// Under an empty field the live results and their status would stand for a query that is no longer there, and
// nothing would say which: live mode goes back to what it shows on opening, and a run for the old query stops.
void GlobalSearchState::clearLiveSearch() {
    // Not current any more before it is cancelled, so nothing the run still does reaches the state.
    ++m_liveGeneration;
    cancelLiveSearch();
    m_liveControl.reset();
    m_isLiveSearching = false;
    m_liveStatusText.reset();
    m_liveResults.clear();
    m_liveSearchErrors.clear();
    m_lastLiveQuery.clear();
    emit liveStateChanged();
}

void GlobalSearchState::setFreshnessFilter(FreshnessFilter filter) {
    if (filter == m_freshnessFilter)
        return;
    m_freshnessFilter = filter;
    m_indexedStale = true;
    if (m_searchMode == SearchMode::Indexed)
        refreshIndexedResults();
}

void GlobalSearchState::setSearchMode(SearchMode mode) {
    if (mode == m_searchMode)
        return;
    m_searchMode = mode;
    if (mode == SearchMode::Indexed && m_indexedStale)
        refreshIndexedResults();
    emit modeChanged();
}

void GlobalSearchState::onStoreChanged() {
    m_indexedStale = true;
    if (m_searchMode == SearchMode::Indexed)
        refreshIndexedResults();
    else
        m_buildTimer->start();
}

bool GlobalSearchState::isStale(const GlobalDeviceIndexEntry& entry) const {
    return ::isStale(entry, m_context.clock->now(), m_staleThreshold);
}

void GlobalSearchState::refreshIndexedResults() {
    m_filteredEntries = m_engine.filteredEntries(m_query, m_freshnessFilter, m_context.clock->now(), m_staleThreshold);
    m_indexedStale = false;
    emit indexedResultsChanged();
}

bool GlobalSearchState::queryChangedSinceLiveSearch() const {
    const QString q = normalizedQuery();
    return !q.isEmpty() && q != m_lastLiveQuery;
}

void GlobalSearchState::submitSearch() {
    if (m_searchMode == SearchMode::Live)
        runLiveSearch();
}

void GlobalSearchState::runLiveSearch() {
    const QString q = normalizedQuery();
    if (q.isEmpty()) {
        m_liveStatusText = kLiveEmptyQueryText;
        emit liveStateChanged();
        return;
    }
    // The replaced run stops being current before it is cancelled, so nothing it does afterwards (finishing
    // the organization under way, noticing the cancellation) reaches the new run's state.
    const std::shared_ptr<LiveRunControl> replaced = m_liveControl;
    ++m_liveGeneration;
    m_liveControl = std::make_shared<LiveRunControl>();
    if (replaced)
        replaced->cancel();
    performLiveSearch(QPointer<GlobalSearchState>(this), m_liveGeneration, m_liveControl, m_runsInFlight, m_context,
                      m_organizations, q);
}

void GlobalSearchState::cancelLiveSearch() {
    if (m_liveControl)
        m_liveControl->cancel();
}

QCoro::Task<> GlobalSearchState::performLiveSearch(QPointer<GlobalSearchState> self, quint64 generation,
                                                   std::shared_ptr<LiveRunControl> control,
                                                   std::shared_ptr<int> inFlight, AppContext context,
                                                   QList<Item> organizations, QString query) {
    const WorkTracker::Token work = WorkTracker::viewBound().begin();
    ++*inFlight;
    struct Leave {
        std::shared_ptr<int> count;
        ~Leave() { --*count; }
    } leave{inFlight};

    // Only the current run of a sheet that is still open writes; a replaced run ends quietly at its next check.
    const auto current = [&] { return self && self->isCurrent(generation); };
    const qsizetype n = organizations.size();
    self->m_isLiveSearching = true;
    self->m_liveStatusText = liveStartingText(n);
    self->m_liveSearchErrors.clear();
    self->m_liveResults.clear();
    self->m_lastLiveQuery = query;
    emit self->liveStateChanged();

    const QList<Item> ordered = organizationsInSearchOrder(organizations);
    Sleeper* sleeper = context.sleeper ? context.sleeper : &Sleeper::real();
    const Clock* clock = context.clock ? context.clock : &Clock::system();
    OrganizationCredentialStore credentialStore(*context.secrets, *context.store);
    for (qsizetype i = 0; i < ordered.size(); ++i) {
        if (control->isCancelled())
            break;
        const Item& organization = ordered[i];
        self->m_liveStatusText = liveSearchingText(i + 1, n, organization.name);
        emit self->liveStateChanged();

        const CredentialsLookup lookup = co_await credentialStore.credentialsWithError(organization);
        const std::optional<OrganizationCredentials>& credentials = lookup.credentials;
        if (!current())
            co_return;
        // An organization deleted while the run was under way leaves nothing behind.
        if (!credentials) {
            if (context.store->organizationExists(organization.id)) {
                // A keyring that could not be read (locked above all) is not a missing key: say what it is.
                self->m_liveSearchErrors.append(organization.name + QStringLiteral(": ") +
                                                lookup.keyringError.value_or(QStringLiteral("missing private key")));
                emit self->liveStateChanged();
            }
            continue;
        }

        QList<MSPDevice> devices;
        std::optional<QString> failure;
        {
            MSPService service(*credentials, context.endpoints, sleeper, clock);
            // A cancelled run (the sheet closed, or a newer run replaced it) and a deleted organization end
            // the fetch under way: nothing more is asked for either.
            service.endWhen(control->cut());
            service.endWithOrganization(*context.store);
            try {
                devices = co_await service.fetchAllDevices();
            } catch (...) {
                failure = apiErrorText(std::current_exception());
            }
        }
        if (!current())
            co_return;
        if (context.store->organizationExists(organization.id)) {
            if (failure) {
                // A fetch that the user's cancel cut short is no failure of the organization's.
                if (!control->isCancelled())
                    self->m_liveSearchErrors.append(organization.name + QStringLiteral(": ") + *failure);
            } else {
                const QDateTime fetchedAt = clock->now();
                const QString type =
                    organization.type == OrgType::School ? QStringLiteral("School") : QStringLiteral("Business");
                for (const MSPDevice& device : std::as_const(devices))
                    if (liveDeviceMatches(device, query))
                        self->m_liveResults.append(
                            LiveResult{organization.id, organization.name, type, device, fetchedAt});
            }
            emit self->liveStateChanged();
        }
        co_await control->pause(sleeper, std::chrono::milliseconds(kLiveSearchPauseMs));
        if (!current())
            co_return;
    }

    if (control->isCancelled()) {
        self->m_isLiveSearching = false;
        self->m_liveStatusText = kLiveCancelledText;
        emit self->liveStateChanged();
        co_return;
    }
    std::stable_sort(self->m_liveResults.begin(), self->m_liveResults.end(), liveResultOrderedBefore);
    self->m_liveStatusText = liveCompletedText(self->m_liveResults.size(), n, self->m_liveSearchErrors.size());
    self->m_isLiveSearching = false;
    emit self->liveStateChanged();
}
