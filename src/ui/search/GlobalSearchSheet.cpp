/*
 * Lets the user search devices in two modes, each with its own page: entries from the local index,
 * narrowed by a freshness filter, and results fetched live from the organizations. The widgets
 * hold no search logic; they pass the query, mode and filter to GlobalSearchState, and its signals
 * call the show methods, which rebuild the rows from the state. Both lists share one row type, so
 * opening a result takes the same path in either mode: the callback gets the organization and
 * serial number, then the sheet closes. Every close through done() cancels a live search.
 */
#include "ui/search/GlobalSearchSheet.h"

#include "common/Clock.h"
#include "common/RelativeTime.h"
#include "ui/ButtonKeys.h"
#include "ui/ClearButton.h"
#include "ui/Contrast.h"
#include "ui/FocusRing.h"
#include "ui/PlainText.h"
#include "ui/ScreenFit.h"
#include "ui/Symbols.h"
#include "ui/search/SearchResultList.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace {

const QString kBullet = QStringLiteral(" \u2022 ");

// The secondary colour made opaque over the window background, so symbols drawn from outlines take it too.
QColor secondaryColor(const QWidget* w) {
    return Contrast::secondaryText(w->palette());
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

// Also sets the weight: without the third argument, a bold font becomes normal. The font has to be
// sized in points, since pointSizeF() is -1 for one sized in pixels.
void scaleFont(QWidget* w, double factor, bool bold = false) {
    QFont f = w->font();
    f.setPointSizeF(f.pointSizeF() * factor);
    f.setBold(bold);
    w->setFont(f);
}

QPixmap hourglass(int size, const QColor& color, qreal dpr) {
    // Every capital C in the markup is a placeholder for the colour, so the path data must keep to
    // the lowercase curve command; an uppercase one would be replaced too and break the path. The
    // colour name has the form #rrggbb and drops any alpha, which is why the caller passes an
    // opaque colour.
    const QByteArray svg =
        QByteArrayLiteral(
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)"
            R"(<path d="M6 2.5h12M6 21.5h12" stroke="C" stroke-width="2" stroke-linecap="round"/>)"
            R"(<path d="M7.5 3v3.5c0 2.2 2.2 3.8 4.5 5.5-2.3 1.7-4.5 3.3-4.5 5.5V21M16.5 3v3.5c0 2.2-2.2 3.8-4.5 5.5 2.3 1.7 4.5 3.3 4.5 5.5V21" fill="none" stroke="C" stroke-width="1.8"/>)"
            R"(<path d="M9.5 19.5c0-1.4 1.2-2.3 2.5-3.1 1.3.8 2.5 1.7 2.5 3.1Z" fill="C"/></svg>)")
            .replace("C", color.name().toLatin1());
    QSvgRenderer renderer(svg);
    // The pixmap is allocated in device pixels but painted in logical ones: size 44 at a ratio of
    // 2 gives 88 by 88 pixels, while the renderer still fills a 44 by 44 rectangle.
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    renderer.render(&p, QRectF(0, 0, size, size));
    return pm;
}

// The platform's empty-state view: a large symbol, a title and a description, centred in the space left.
QWidget* makeEmptyState(QWidget* parent, const QString& name, QLabel** iconOut, QLabel** titleOut, const QString& title,
                        const QString& description) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    auto* icon = new QLabel(page);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(
        Symbols::pixmap(QStringLiteral("magnifyingglass"), 44, secondaryColor(page), page->devicePixelRatioF()));
    layout->addWidget(icon);
    auto* heading = plainLabel(title, page);
    // The heading's object name is derived from the page's, so "liveEmpty" yields
    // "liveEmptyTitle".
    heading->setObjectName(name + QStringLiteral("Title"));
    scaleFont(heading, 1.35, true);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    auto* text = plainLabel(description, page);
    setTextColor(text, secondaryColor(page));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addStretch(1);
    page->setObjectName(name);
    // Both out pointers may be null. The "No Matches" page passes null because its content stays
    // fixed; the live page keeps both labels so that showLiveState() can change them.
    if (iconOut)
        *iconOut = icon;
    if (titleOut)
        *titleOut = heading;
    return page;
}

// A segmented picker: a caption and one checkable button per choice, exactly one checked.
QButtonGroup* makeSegments(QWidget* parent, QHBoxLayout* row, const QString& caption, const QStringList& labels) {
    auto* title = new QLabel(caption, parent);
    row->addWidget(title);
    // The exclusive group unchecks the previous button when another is checked, and a click on the
    // checked one leaves it checked.
    auto* group = new QButtonGroup(parent);
    group->setExclusive(true);
    auto* box = new QHBoxLayout;
    box->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto* b = new QPushButton(labels[i], parent);
        b->setCheckable(true);
        b->setAutoDefault(false);
        // Names combine the lowercase caption with the index, for example "modeSegment0" or
        // "freshnessSegment1".
        b->setObjectName(caption.toLower() + QStringLiteral("Segment") + QString::number(i));
        // The button's id is its position in the label list. Callers build that list in the order
        // of allSearchModes() or allFreshnessFilters(), and the toggle handlers turn the id back
        // into a value with at(id), so both orders must stay the same.
        group->addButton(b, i);
        box->addWidget(b, 1);
    }
    row->addLayout(box, 1);
    return group;
}

// Turns an index entry into display text plus the two keys that openResult() needs. The caller
// supplies the time and the stale flag, so all rows of one rebuild are measured against the same
// moment.
SearchResultRow indexedRow(const GlobalDeviceIndexEntry& e, const QDateTime& now, bool stale) {
    SearchResultRow r;
    r.id = QString::number(e.rowId);
    r.headline = e.serialNumber;
    r.caption = e.model + kBullet + e.organizationName;
    // An empty server name or a lone "-" counts as no assignment, and the detail text is then left
    // unset.
    if (!e.assignedServerName.isEmpty() && e.assignedServerName != QLatin1String("-"))
        r.detail = QStringLiteral("DMS: ") + e.assignedServerName;
    r.footer = syncedLabel(e.lastSyncedAt, now);
    r.stale = stale;
    r.organizationID = e.organizationID;
    r.serialNumber = e.serialNumber;
    return r;
}

// Live counterpart of indexedRow(): the caption also carries the organization type, the detail
// shows the IMEI if there is one, and the footer gives the age of the fetch. The stale flag is not
// touched and keeps the row's default.
SearchResultRow liveRow(const LiveResult& l, const QDateTime& now) {
    SearchResultRow r;
    r.id = l.id();
    r.headline = l.device.serialNumber;
    r.caption = l.device.model + kBullet + l.organizationName + kBullet + l.organizationType;
    if (!l.device.imei.isEmpty())
        r.detail = QStringLiteral("IMEI: ") + l.device.imei;
    r.footer = QStringLiteral("Live fetched ") + relativeTimeText(l.fetchedAt, now);
    r.organizationID = l.organizationID;
    r.serialNumber = l.device.serialNumber;
    return r;
}

} // namespace

// The state object is created as a child of the dialog and is destroyed with it. The rest of the
// constructor builds the widgets, checks the initial segments, connects the signals and finally
// fills the pages, in that order.
GlobalSearchSheet::GlobalSearchSheet(const AppContext& context, QList<Item> organizations, OpenResult onOpenResult,
                                     double staleThresholdSeconds, QWidget* parent)
    : QDialog(parent), m_state(new GlobalSearchState(context, std::move(organizations), staleThresholdSeconds, this)),
      m_onOpenResult(std::move(onOpenResult)) {
    setObjectName(QStringLiteral("globalSearchSheet"));
    setWindowTitle(QStringLiteral("Global Search"));
    setWindowModality(Qt::WindowModal);
    ScreenFit::setSizes(this, {760, 520}, {760, 560});

    auto* layout = new QVBoxLayout(ScreenFit::scrollingContent(this));
    layout->setSpacing(12);

    // Search header.
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("searchHeader"));
    // The selector names the header because QLabel derives from QFrame: a plain QFrame rule would
    // also give the magnifier label inside it the background and rounded corners.
    header->setStyleSheet(QStringLiteral("QFrame#searchHeader { background: palette(base); border-radius: 8px; }"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(10, 10, 10, 10);
    auto* glass = new QLabel(header);
    glass->setPixmap(Symbols::pixmap(QStringLiteral("magnifyingglass"), 16, secondaryColor(this), devicePixelRatioF()));
    headerLayout->addWidget(glass);
    m_searchField = new QLineEdit(header);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setFrame(false);
    m_searchField->setPlaceholderText(QStringLiteral("Search serial, IMEI, model, order, org, or DMS"));
    m_searchField->setAccessibleName(QStringLiteral("Search Devices"));
    // Without a frame the field has no outline for the style to ring.
    addFocusRing(m_searchField, FocusRingShows::WithAnyFocus);
    clearOnEscape(m_searchField);
    headerLayout->addWidget(m_searchField, 1);
    layout->addWidget(header);

    // Mode picker.
    auto* modeRow = new QHBoxLayout;
    QStringList modeLabels;
    for (SearchMode m : allSearchModes())
        modeLabels << searchModeRawValue(m);
    m_modeGroup = makeSegments(this, modeRow, QStringLiteral("Mode"), modeLabels);
    layout->addLayout(modeRow);

    m_modePages = new QStackedWidget(this);
    layout->addWidget(m_modePages, 1);

    // Indexed mode.
    m_indexedPage = new QWidget(m_modePages);
    auto* indexedLayout = new QVBoxLayout(m_indexedPage);
    indexedLayout->setContentsMargins(0, 0, 0, 0);
    indexedLayout->setSpacing(12);
    auto* freshnessRow = new QHBoxLayout;
    QStringList freshnessLabels;
    for (FreshnessFilter f : allFreshnessFilters())
        freshnessLabels << freshnessFilterRawValue(f);
    m_freshnessGroup = makeSegments(m_indexedPage, freshnessRow, QStringLiteral("Freshness"), freshnessLabels);
    indexedLayout->addLayout(freshnessRow);
    m_indexedStack = new QStackedWidget(m_indexedPage);
    m_indexedList = new SearchResultListView(m_indexedStack);
    m_indexedList->setObjectName(QStringLiteral("indexedResults"));
    m_indexedList->setAccessibleName(QStringLiteral("Indexed Results"));
    m_noMatches =
        makeEmptyState(m_indexedStack, QStringLiteral("noMatches"), nullptr, nullptr, QStringLiteral("No Matches"),
                       QStringLiteral("Try a different term or sync organizations to refresh index data."));
    m_indexedStack->addWidget(m_indexedList);
    m_indexedStack->addWidget(m_noMatches);
    indexedLayout->addWidget(m_indexedStack, 1);
    m_modePages->addWidget(m_indexedPage);

    // Live mode.
    m_livePage = new QWidget(m_modePages);
    auto* liveLayout = new QVBoxLayout(m_livePage);
    liveLayout->setContentsMargins(0, 0, 0, 0);
    liveLayout->setSpacing(12);
    auto* controls = new QVBoxLayout;
    controls->setSpacing(8);
    auto* buttonRow = new QHBoxLayout;
    m_liveButton = new QPushButton(QStringLiteral("Search All Organizations Now"), m_livePage);
    m_liveButton->setObjectName(QStringLiteral("liveSearchButton"));
    m_liveButton->setAutoDefault(false);
    buttonRow->addWidget(m_liveButton);
    m_liveProgress = new QProgressBar(m_livePage);
    // An empty range puts the bar in its busy state, which shows activity without a known total.
    m_liveProgress->setRange(0, 0);
    m_liveProgress->setTextVisible(false);
    m_liveProgress->setFixedSize(60, 10);
    m_liveProgress->setAccessibleName(QStringLiteral("Searching All Organizations"));
    buttonRow->addWidget(m_liveProgress);
    buttonRow->addStretch(1);
    controls->addLayout(buttonRow);
    m_liveStatus = plainLabel(QString(), m_livePage);
    m_liveStatus->setObjectName(QStringLiteral("liveStatus"));
    scaleFont(m_liveStatus, 0.8);
    setTextColor(m_liveStatus, secondaryColor(this));
    controls->addWidget(m_liveStatus);
    // The note's text is fixed here; showLiveState() only switches its visibility.
    m_queryChanged = plainLabel(kQueryChangedText, m_livePage);
    m_queryChanged->setObjectName(QStringLiteral("queryChangedNote"));
    scaleFont(m_queryChanged, 0.8);
    setTextColor(m_queryChanged, Contrast::warningText(palette()));
    controls->addWidget(m_queryChanged);
    liveLayout->addLayout(controls);
    m_liveStack = new QStackedWidget(m_livePage);
    m_liveList = new SearchResultListView(m_liveStack);
    m_liveList->setObjectName(QStringLiteral("liveResults"));
    m_liveList->setAccessibleName(QStringLiteral("Live Results"));
    m_liveEmpty = makeEmptyState(m_liveStack, QStringLiteral("liveEmpty"), &m_liveEmptyIcon, &m_liveEmptyTitle,
                                 QStringLiteral("No Live Results"),
                                 QStringLiteral("Run live search to query each organization API directly."));
    m_liveStack->addWidget(m_liveList);
    m_liveStack->addWidget(m_liveEmpty);
    liveLayout->addWidget(m_liveStack, 1);
    m_modePages->addWidget(m_livePage);
    // Return on a focused segment or on "Search All Organizations Now" presses it; in the search field it
    // submits the search.
    pressButtonsOnReturn(this);

    // The initial segments are checked before the toggle handlers are connected, so setting up the
    // picker does not call the state's setters.
    m_modeGroup->button(int(allSearchModes().indexOf(m_state->searchMode())))->setChecked(true);
    m_freshnessGroup->button(int(allFreshnessFilters().indexOf(m_state->freshnessFilter())))->setChecked(true);

    connect(m_searchField, &QLineEdit::textChanged, m_state, &GlobalSearchState::setQuery);
    connect(m_searchField, &QLineEdit::returnPressed, m_state, &GlobalSearchState::submitSearch);
    // The checked segment, however it became checked (a click, the arrow keys, an assistive tool's toggle).
    connect(m_modeGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // A switch between segments emits idToggled twice, once for the button that is released
        // and once for the one that becomes checked. Only the second carries the new mode.
        if (checked)
            m_state->setSearchMode(allSearchModes().at(id));
    });
    connect(m_freshnessGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // As with the mode, the signal from the released segment is ignored; otherwise the old
        // filter could be applied as well.
        if (checked)
            m_state->setFreshnessFilter(allFreshnessFilters().at(id));
    });
    connect(m_liveButton, &QPushButton::clicked, this, [this] {
        // Pressed again while its search runs ("Searching..."), the button does nothing.
        if (!m_state->isLiveSearching())
            m_state->runLiveSearch();
    });
    connect(m_indexedList, &SearchResultListView::openRequested, this, &GlobalSearchSheet::openIndexedResult);
    connect(m_liveList, &SearchResultListView::openRequested, this, &GlobalSearchSheet::openLiveResult);
    connect(m_state, &GlobalSearchState::indexedResultsChanged, this, &GlobalSearchSheet::showIndexedResults);
    connect(m_state, &GlobalSearchState::liveStateChanged, this, &GlobalSearchSheet::showLiveState);
    // Editing the query affects the live page even when no search runs: the button depends on the
    // normalized query and the note on whether the query differs from the one last searched.
    connect(m_state, &GlobalSearchState::queryChanged, this, &GlobalSearchSheet::showLiveState);
    connect(m_state, &GlobalSearchState::modeChanged, this, &GlobalSearchSheet::showMode);

    // The connections only report later changes, so both calls are needed for the first display.
    // showMode() fills the indexed list only if that mode is active, while showLiveState()
    // prepares the live page in either mode.
    showMode();
    showLiveState();
    m_searchField->setFocus();
}

GlobalSearchSheet::~GlobalSearchSheet() = default;

// The cast relies on makeSegments() adding nothing but QPushButtons to the group. A mode that is
// not in allSearchModes() gives index -1, for which the group has no button, and the result is
// null.
QPushButton* GlobalSearchSheet::modeButton(SearchMode mode) const {
    return static_cast<QPushButton*>(m_modeGroup->button(int(allSearchModes().indexOf(mode))));
}

QPushButton* GlobalSearchSheet::freshnessButton(FreshnessFilter filter) const {
    return static_cast<QPushButton*>(m_freshnessGroup->button(int(allFreshnessFilters().indexOf(filter))));
}

// Looks only at the stack of the current mode, so an empty page in the other mode does not count.
// The result is null while the current mode shows its list.
QWidget* GlobalSearchSheet::visibleEmptyState() const {
    QStackedWidget* stack = m_state->searchMode() == SearchMode::Indexed ? m_indexedStack : m_liveStack;
    QWidget* empty = m_state->searchMode() == SearchMode::Indexed ? m_noMatches : m_liveEmpty;
    return stack->currentWidget() == empty ? empty : nullptr;
}

QString GlobalSearchSheet::emptyStateTitle() const {
    QWidget* empty = visibleEmptyState();
    if (!empty)
        return {};
    // The indexed title never changes and is repeated here as a literal, which must match the one
    // given to makeEmptyState(). The live title is read from its label because it alternates
    // between "Searching..." and "No Live Results".
    return empty == m_noMatches ? QStringLiteral("No Matches") : m_liveEmptyTitle->text();
}

void GlobalSearchSheet::showMode() {
    const bool indexed = m_state->searchMode() == SearchMode::Indexed;
    // Keeps the picker in step when the mode was changed through the state and not by a click. If
    // the button is already checked, setChecked does nothing and emits no signal; otherwise the
    // handler calls setSearchMode with the mode that is already set.
    m_modeGroup->button(int(allSearchModes().indexOf(m_state->searchMode())))->setChecked(true);
    m_modePages->setCurrentWidget(indexed ? m_indexedPage : m_livePage);
    // Rebuilding on return to this mode also renews the "synced" texts, which are worded relative
    // to the current time.
    if (indexed)
        showIndexedResults();
}

void GlobalSearchSheet::showIndexedResults() {
    // One timestamp serves all rows, so equal sync times get equal texts within a rebuild. It
    // comes from the context's clock, the same source that showLiveState() uses.
    const QDateTime now = m_state->context().clock->now();
    QList<SearchResultRow> rows;
    rows.reserve(m_state->filteredEntries().size());
    for (const GlobalDeviceIndexEntry& e : m_state->filteredEntries())
        rows.append(indexedRow(e, now, m_state->isStale(e)));
    m_indexedList->resultModel()->setRows(std::move(rows));
    m_indexedStack->setCurrentWidget(m_state->filteredEntries().isEmpty() ? m_noMatches : m_indexedList);
}

void GlobalSearchSheet::showLiveState() {
    const bool searching = m_state->isLiveSearching();
    m_liveButton->setText(searching ? QStringLiteral("Searching...") : QStringLiteral("Search All Organizations Now"));
    // While its search runs the button stays enabled and does nothing: disabling it would pass its keyboard
    // focus on to the search field, where the next Return, meant for the button, would start the search
    // again. Its text and the busy bar beside it say that the search runs.
    m_liveButton->setEnabled(searching || !m_state->normalizedQuery().isEmpty());
    m_liveProgress->setVisible(searching);
    // The status is optional: without a value the label is hidden and its text cleared, so an old
    // message does not linger.
    m_liveStatus->setVisible(m_state->liveStatusText().has_value());
    m_liveStatus->setText(m_state->liveStatusText().value_or(QString()));
    m_queryChanged->setVisible(m_state->queryChangedSinceLiveSearch());

    const QDateTime now = m_state->context().clock->now();
    // The filtered list is taken once, so the rows and the choice between list and empty page
    // below rest on the same results.
    const QList<LiveResult> shown = m_state->filteredLiveResults();
    QList<SearchResultRow> rows;
    rows.reserve(shown.size());
    for (const LiveResult& l : shown)
        rows.append(liveRow(l, now));
    m_liveList->resultModel()->setRows(std::move(rows));
    // The empty page doubles as the waiting page: with nothing to show, it displays the hourglass
    // during a search and the magnifier otherwise. As soon as one result passes the filter the
    // list takes over, even if the search is still running.
    if (shown.isEmpty()) {
        m_liveEmptyTitle->setText(searching ? QStringLiteral("Searching...") : QStringLiteral("No Live Results"));
        m_liveEmptyIcon->setPixmap(searching ? hourglass(44, secondaryColor(this), devicePixelRatioF())
                                             : Symbols::pixmap(QStringLiteral("magnifyingglass"), 44,
                                                               secondaryColor(this), devicePixelRatioF()));
        m_liveStack->setCurrentWidget(m_liveEmpty);
    } else {
        m_liveStack->setCurrentWidget(m_liveList);
    }
}

void GlobalSearchSheet::openIndexedResult(int row) {
    openResult(m_indexedList, row);
}

void GlobalSearchSheet::openLiveResult(int row) {
    openResult(m_liveList, row);
}

void GlobalSearchSheet::openResult(SearchResultListView* list, int row) {
    const QList<SearchResultRow>& rows = list->resultModel()->rows();
    // Valid rows run from 0 to size minus one; with three rows, -1 and 3 are both ignored and the
    // sheet stays open.
    if (row < 0 || row >= rows.size())
        return;
    // The row is copied, not referenced, so its values hold even if the callback leads to the
    // model's rows being replaced.
    const SearchResultRow r = rows.at(row);
    if (m_onOpenResult)
        m_onOpenResult(r.organizationID, r.serialNumber);
    // Runs after the callback and ends in done(), which also stops a live search that is still
    // going.
    accept();
}

// accept() and reject() both end here, so opening a result and pressing Escape on the dialog share
// this cleanup. The search is cancelled first, before the base class hides the dialog and reports
// the result.
void GlobalSearchSheet::done(int result) {
    // Whatever closes the sheet ends its live search; the run's late results have nowhere to go.
    m_state->cancelLiveSearch();
    QDialog::done(result);
}
