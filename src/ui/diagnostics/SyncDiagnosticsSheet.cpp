/*
 * Builds the diagnostics sheet and keeps it in step with the DiagnosticsSession it gets from its
 * feed. Controls hand the user's choices to the session, and its changed signal runs refresh,
 * which writes the session's state back into the widgets while m_updating stops those writes from
 * returning as new choices. A coroutine started at the first show passes the session a fresh
 * coordinator snapshot every five seconds while the sheet is visible. An export first has the
 * session prepare a document and then asks for a path without blocking, so the callbacks watch the
 * sheet through a QPointer.
 */
#include "ui/diagnostics/SyncDiagnosticsSheet.h"

#include "api/SyncCoordinator.h"
#include "common/Clock.h"
#include "diagnostics/DiagnosticsFeed.h"
#include "ui/Alerts.h"
#include "ui/ButtonKeys.h"
#include "ui/ClearButton.h"
#include "ui/Contrast.h"
#include "ui/FlowLayout.h"
#include "ui/FocusRing.h"
#include "ui/PlainText.h"
#include "ui/ScreenFit.h"
#include "ui/SuggestedFolder.h"
#include "ui/Symbols.h"
#include "ui/diagnostics/DiagnosticsStyle.h"
#include "ui/diagnostics/EventRowDelegate.h"
#include "ui/diagnostics/EventRowsModel.h"
#include "ui/diagnostics/MetricsListView.h"
#include "ui/diagnostics/MetricsRowDelegate.h"
#include "ui/diagnostics/MetricsRowsModel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <limits>

using namespace DiagnosticsStyle;

namespace {

// One chooser shared by every sheet in the process. It is empty until setSaveFileChooser fills it,
// and saveWithChooser takes an empty one as the cue for defaultChooser.
SyncDiagnosticsSheet::SaveFileChooser& saveChooser() {
    static SyncDiagnosticsSheet::SaveFileChooser chooser;
    return chooser;
}

// Opens the dialog and returns at once; the answer arrives later through done, as a path or as
// nullopt when the dialog was cancelled. Code that needs the path therefore belongs in done, not
// after the call.
void defaultChooser(QWidget* parent, const QString& folder, const QString& defaultName, const QString& filter,
                    std::function<void(std::optional<QString>)> done) {
    auto* dialog = new QFileDialog(parent, QStringLiteral("Save"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(filter);
    // Taken from the suggested name: one ending in ".csv" gives "csv", so a user who types
    // "report" gets "report.csv".
    dialog->setDefaultSuffix(QFileInfo(defaultName).suffix());
    dialog->setDirectory(folder);
    dialog->selectFile(defaultName);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
        const QStringList files = dialog->selectedFiles();
        // An accepted dialog without a chosen file counts as cancelled, which keeps files.first()
        // from being called on an empty list.
        if (result == QDialog::Accepted && !files.isEmpty())
            done(files.first());
        else
            done(std::nullopt);
    });
    dialog->open();
}

// A pop-up picker's label beside it, as the platform's picker shows it. Assistive tools on Linux name a
// combo box by its current choice and take its label from the label that has it as its buddy.
QLabel* pickerLabel(QComboBox* picker) {
    // The label's text is the picker's accessible name, so that name must be set before this is
    // called, or the label stays blank.
    QLabel* label = plainLabel(picker->accessibleName(), picker->parentWidget());
    label->setBuddy(picker);
    return label;
}

// A picker and its label as one piece, so a wrapping row never parts them.
QWidget* labelledPicker(QComboBox* picker) {
    // The pair starts under the picker's present parent; adding the picker to the row then makes
    // the pair its parent, so the two move and hide together.
    auto* pair = new QWidget(picker->parentWidget());
    auto* row = new QHBoxLayout(pair);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(pickerLabel(picker));
    row->addWidget(picker);
    return pair;
}

// A list read anew has no current row, and the view gives one only the first time it gets the focus: Tab
// would reach a list that marks no row.
void markKeyboardRow(QListView* list) {
    if (!list->currentIndex().isValid() && list->model()->rowCount() > 0)
        list->selectionModel()->setCurrentIndex(list->model()->index(0, 0), QItemSelectionModel::NoUpdate);
}

} // namespace

// The order matters: the feed and session come first because the build functions connect controls
// to m_session, and the feed starts last, when every widget that refresh writes to exists.
SyncDiagnosticsSheet::SyncDiagnosticsSheet(const AppContext& context, DiagnosticsSources sources, QWidget* parent,
                                           DiagnosticsDateFormat dateFormat)
    : QDialog(parent), m_context(context) {
    setObjectName(QStringLiteral("syncDiagnosticsSheet"));
    setWindowTitle(QStringLiteral("Sync Diagnostics"));
    ScreenFit::setSizes(this, {840, 560}, {1200, 820});
    m_feed = new DiagnosticsFeed(context, std::move(sources), std::move(dateFormat), this);
    // Points into the feed, which is a child of this sheet, so the session is reachable as long as
    // the feed lives.
    m_session = &m_feed->session();

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    buildHeader(layout);
    m_status = plainLabel(QString(), this);
    m_status->setObjectName(QStringLiteral("diagnosticsStatusLine"));
    makeSecondary(m_status, caption2Font(font()));
    m_status->setWordWrap(true);
    m_status->hide();
    layout->addWidget(m_status);
    buildFilterBar(layout);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("diagnosticsList"));
    scroll->setAccessibleName(QStringLiteral("Diagnostics"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(buildSections());
    // A stop of its own, so the keyboard scrolls to what no other stop brings into view (the coordinator).
    addFocusRing(scroll, FocusRingShows::WithKeyboardFocus);
    layout->addWidget(scroll, 1);

    m_passphraseDialog = new EncryptedBundleDialog(this);
    // The box takes the session's value before toggled is connected, so this first write is not
    // sent back to the session as a choice of the user.
    m_passphraseDialog->checksumSwitch()->setChecked(m_session->includeChecksumCompanionFile());
    connect(m_passphraseDialog->checksumSwitch(), &QCheckBox::toggled, this,
            [this](bool on) { m_session->setIncludeChecksumCompanionFile(on); });
    connect(m_passphraseDialog, &EncryptedBundleDialog::exportRequested, this,
            &SyncDiagnosticsSheet::onEncryptedExport);
    pressButtonsOnReturn(this);

    // The one route from session to widgets: slots that change the session do not update the
    // widgets themselves.
    connect(m_session, &DiagnosticsSession::changed, this, &SyncDiagnosticsSheet::refresh);
    m_feed->start();
}

SyncDiagnosticsSheet::~SyncDiagnosticsSheet() = default;

// The sheet deletes itself when closed, so the returned pointer is good only until then; a caller
// that keeps it longer needs a QPointer.
SyncDiagnosticsSheet* SyncDiagnosticsSheet::present(QWidget* parent, const AppContext& context,
                                                    DiagnosticsSources sources) {
    auto* sheet = new SyncDiagnosticsSheet(context, std::move(sources), parent);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

// Applies to every sheet's next save, not just to one sheet. Passing an empty function brings back
// the file dialog of defaultChooser.
void SyncDiagnosticsSheet::setSaveFileChooser(SaveFileChooser chooser) {
    saveChooser() = std::move(chooser);
}

void SyncDiagnosticsSheet::buildHeader(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout;
    auto* title = plainLabel(QStringLiteral("Sync Diagnostics"), this);
    title->setFont(scaledFont(font(), 1.35, false, true));
    // The title keeps its full width, so in a narrow sheet the button row gives way and wraps
    // instead of the title being cut.
    title->setMinimumWidth(title->sizeHint().width());
    row->addWidget(title, 0, Qt::AlignTop);
    // The buttons keep to the trailing edge and wrap onto a second row where the sheet is narrow.
    auto* buttons = new FlowLayout(6, Qt::AlignRight);
    row->addLayout(buttons, 1);
    // Creates a header button and also records it in m_headerButtons, where headerButton finds it
    // by its label. Auto-default is off so that a header button does not become the dialog's
    // default on gaining focus.
    auto add = [&](const QString& label, auto slot) {
        auto* button = new QPushButton(label, this);
        button->setAutoDefault(false);
        button->setMinimumWidth(button->sizeHint().width());
        connect(button, &QPushButton::clicked, this, slot);
        buttons->addWidget(button);
        m_headerButtons.append(button);
        return button;
    };
    add(QStringLiteral("Refresh Snapshot"), [this] { refreshSnapshot(); });
    add(QStringLiteral("Copy Report"), [this] { copyReport(); });
    add(QStringLiteral("Export CSV"), [this] { exportCSV(); });
    add(QStringLiteral("Export JSON"), [this] { exportJSON(); });
    // The same dialog instance is opened each time; its passphrase fields were emptied when it
    // last closed, while the checksum box keeps its state.
    add(QStringLiteral("Export Encrypted Bundle"), [this] { m_passphraseDialog->open(); });
    add(QStringLiteral("Export Checksum File"), [this] { exportChecksum(); });
    QPushButton* resetAll = add(QStringLiteral("Reset All Counters"), [this] { confirmResetAll(); });
    QPalette pal = resetAll->palette();
    pal.setColor(QPalette::ButtonText, Contrast::onButtonFace(pal, Contrast::red()));
    resetAll->setPalette(pal);
    add(QStringLiteral("Close"), [this] { reject(); });
    layout->addLayout(row);
}

void SyncDiagnosticsSheet::buildFilterBar(QVBoxLayout* layout) {
    auto* bar = new QVBoxLayout;
    bar->setSpacing(8);
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("eventSearchField"));
    m_search->setAccessibleName(QStringLiteral("Search Events"));
    m_search->setPlaceholderText(QStringLiteral("Search events (organization, kind, message, details)"));
    addClearButton(m_search);
    // textChanged fires for setText as well as for typing, so the text refreshEvents writes would
    // come back as a new search without the m_updating check.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!m_updating)
            m_session->setSearchText(text);
    });
    bar->addWidget(m_search);

    // Wraps onto a second row in a narrow sheet.
    auto* pickers = new FlowLayout(8);
    auto* segments = new QWidget(this);
    segments->setObjectName(QStringLiteral("severityPicker"));
    // The segments carry their name for assistive tools; on screen their options speak for them.
    segments->setAccessibleName(QStringLiteral("Severity"));
    auto* segmentsLayout = new QHBoxLayout(segments);
    segmentsLayout->setContentsMargins(0, 0, 0, 0);
    segmentsLayout->setSpacing(0);
    m_severityGroup = new QButtonGroup(this);
    m_severityGroup->setExclusive(true);
    for (EventSeverityFilter f : allEventSeverityFilters()) {
        auto* b = new QPushButton(severityTitle(f), segments);
        b->setCheckable(true);
        b->setAutoDefault(false);
        b->setChecked(f == EventSeverityFilter::All);
        // The button's id is the filter's numeric value, which idClicked turns back into a filter
        // below. Other methods also use that value as a position in m_severitySegments, so
        // allEventSeverityFilters must list the filters in the order of their values, starting
        // from 0.
        m_severityGroup->addButton(b, int(f));
        segmentsLayout->addWidget(b);
        m_severitySegments.append(b);
    }
    // idClicked reports clicks and not setChecked, so unlike the search field this needs no
    // m_updating check. The same goes for activated on the combo boxes, which stays silent when
    // code sets the index.
    connect(m_severityGroup, &QButtonGroup::idClicked, this,
            [this](int id) { m_session->setSeverity(EventSeverityFilter(id)); });
    pickers->addWidget(segments);
    m_kindPicker = new QComboBox(this);
    m_kindPicker->setObjectName(QStringLiteral("eventKindPicker"));
    m_kindPicker->setAccessibleName(QStringLiteral("Event Kind"));
    m_kindPicker->setMaximumWidth(240);
    m_kindPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(m_kindPicker, &QComboBox::activated, this,
            [this](int i) { m_session->setEventKind(m_kindPicker->itemData(i).toString()); });
    pickers->addWidget(labelledPicker(m_kindPicker));
    m_orgPicker = new QComboBox(this);
    m_orgPicker->setObjectName(QStringLiteral("organizationPicker"));
    m_orgPicker->setAccessibleName(QStringLiteral("Organization"));
    m_orgPicker->setMaximumWidth(240);
    m_orgPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(m_orgPicker, &QComboBox::activated, this,
            [this](int i) { m_session->setOrganizationName(m_orgPicker->itemData(i).toString()); });
    pickers->addWidget(labelledPicker(m_orgPicker));
    m_clear = new QPushButton(QStringLiteral("Clear"), this);
    m_clear->setAutoDefault(false);
    connect(m_clear, &QPushButton::clicked, this, [this] { m_session->clearEventFilters(); });
    pickers->addWidget(m_clear);
    bar->addLayout(pickers);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    for (EventSeverityFilter f : allEventSeverityFilters()) {
        auto* chip = new QPushButton(this);
        chip->setAutoDefault(false);
        chip->setFont(captionFont(font()));
        // f is captured by value, so each chip keeps its own filter after the loop has moved on. A
        // chip sets the same severity as the segment of that name.
        connect(chip, &QPushButton::clicked, this, [this, f] { m_session->setSeverity(f); });
        chips->addWidget(chip);
        m_chips.append(chip);
    }
    chips->addStretch(1);
    bar->addLayout(chips);
    layout->addLayout(bar);
}

// Creates the scrolled content without a parent; the scroll area takes ownership in setWidget.
// Texts that depend on data start empty here and are filled by the refresh methods, so nothing is
// read from the session while building.
QWidget* SyncDiagnosticsSheet::buildSections() {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("diagnosticsSections"));
    content->setBackgroundRole(QPalette::Base);
    content->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 4, 12, 12);
    layout->setSpacing(4);

    // Coordinator
    layout->addWidget(sectionTitle(QStringLiteral("Coordinator"), content));
    m_coordinatorBox = new QWidget(content);
    m_coordinatorLayout = new QVBoxLayout(m_coordinatorBox);
    m_coordinatorLayout->setContentsMargins(12, 2, 0, 2);
    m_coordinatorLayout->setSpacing(4);
    m_coordinatorLoading = plainLabel(QStringLiteral("Loading coordinator snapshot..."), m_coordinatorBox);
    makeSecondary(m_coordinatorLoading, font());
    m_coordinatorLayout->addWidget(m_coordinatorLoading);
    layout->addWidget(m_coordinatorBox);

    // Organizations
    layout->addWidget(sectionTitle(QStringLiteral("Organizations"), content));
    m_noMetrics = plainLabel(QStringLiteral("No metrics yet. Run sync or live DMS lookups first."), content);
    makeSecondary(m_noMetrics, font());
    m_noMetrics->setContentsMargins(12, 2, 0, 2);
    layout->addWidget(m_noMetrics);
    auto* metricsList = new MetricsListView(content);
    styleEmbeddedList(metricsList);
    // On the Tab chain: the rows' "Reset" buttons answer Space and Return on the current row.
    metricsList->setFocusPolicy(Qt::StrongFocus);
    // Space, the assistive press action and the mouse all arrive through this one signal, so a
    // reset has a single path to the session.
    connect(metricsList, &MetricsListView::resetRequested, this,
            [this](const QUuid& id) { m_session->resetOrganizationCounters(id); });
    m_metricsList = metricsList;
    m_metricsList->setObjectName(QStringLiteral("metricsList"));
    m_metricsModel = new MetricsRowsModel(m_metricsList);
    m_metricsList->setModel(m_metricsModel);
    m_metricsDelegate = new MetricsRowDelegate(m_metricsModel, m_metricsList);
    // The delegate only reports the click; re-emitting it as the list's own signal joins it with
    // the keyboard's route. The captured list is the delegate's parent and so outlives it.
    m_metricsDelegate->onReset = [metricsList](const QUuid& id) { emit metricsList->resetRequested(id); };
    m_metricsList->setItemDelegate(m_metricsDelegate);
    // Lets the view measure one row and use that height for the rest. This holds because
    // MetricsRowDelegate::rowHeight looks at the font and not at the row's contents.
    m_metricsList->setUniformItemSizes(true);
    layout->addWidget(m_metricsList);

    // Audit retention
    layout->addWidget(sectionTitle(QStringLiteral("Audit Retention"), content));
    auto* retention = new QWidget(content);
    auto* retentionLayout = new QVBoxLayout(retention);
    retentionLayout->setContentsMargins(12, 2, 0, 2);
    m_maxEntries = new QSpinBox(retention);
    m_maxEntries->setObjectName(QStringLiteral("maxStoredEventsStepper"));
    m_maxEntries->setAccessibleName(QStringLiteral("Max stored events"));
    m_maxEntries->setPrefix(QStringLiteral("Max stored events: "));
    m_maxEntries->setSingleStep(100);
    const DiagnosticsFeed::Range entriesRange = DiagnosticsFeed::maxEntriesRange();
    // Set before valueChanged is connected: a new range can move the spin box's starting value,
    // and that change would otherwise be stored as the user's setting.
    m_maxEntries->setRange(int(entriesRange.minimum), int(entriesRange.maximum));
    m_maxEntries->setMinimumWidth(240);
    // Typed numbers are stored once entered: a prefix on the way ("500" of "5000") would already be the
    // policy every audit write prunes by.
    m_maxEntries->setKeyboardTracking(false);
    connect(m_maxEntries, &QSpinBox::valueChanged, this, [this](int v) {
        // refreshRetention sets range and value from the session, and both can emit valueChanged;
        // the check keeps them from being stored again.
        if (!m_updating)
            m_session->setAuditRetentionMaxEntries(v);
    });
    m_maxAge = new QSpinBox(retention);
    m_maxAge->setObjectName(QStringLiteral("maxAgeStepper"));
    m_maxAge->setAccessibleName(QStringLiteral("Max age in days"));
    m_maxAge->setPrefix(QStringLiteral("Max age: "));
    m_maxAge->setSuffix(QStringLiteral(" day(s)"));
    const DiagnosticsFeed::Range daysRange = DiagnosticsFeed::maxAgeDaysRange();
    m_maxAge->setRange(int(daysRange.minimum), int(daysRange.maximum));
    m_maxAge->setMinimumWidth(240);
    m_maxAge->setKeyboardTracking(false);
    connect(m_maxAge, &QSpinBox::valueChanged, this, [this](int v) {
        if (!m_updating)
            m_session->setAuditRetentionMaxAgeDays(v);
    });
    auto* stepperRow1 = new QHBoxLayout;
    stepperRow1->addWidget(m_maxEntries);
    stepperRow1->addStretch(1);
    auto* stepperRow2 = new QHBoxLayout;
    stepperRow2->addWidget(m_maxAge);
    stepperRow2->addStretch(1);
    retentionLayout->addLayout(stepperRow1);
    retentionLayout->addLayout(stepperRow2);
    auto* applyRow = new QHBoxLayout;
    // A bare ampersand in a button's text marks a keyboard shortcut and would not be shown, hence
    // the escaping.
    auto* apply = new QPushButton(escapeMnemonic(QStringLiteral("Apply & Prune Now")), retention);
    apply->setObjectName(QStringLiteral("applyRetentionButton"));
    apply->setAutoDefault(false);
    connect(apply, &QPushButton::clicked, this, [this] { m_session->applyRetentionPolicy(); });
    applyRow->addWidget(apply);
    applyRow->addStretch(1);
    m_storedEvents = plainLabel(QString(), retention);
    makeSecondary(m_storedEvents, captionFont(font()));
    applyRow->addWidget(m_storedEvents);
    retentionLayout->addLayout(applyRow);
    layout->addWidget(retention);

    // Recent events
    m_eventsTitle = sectionTitle(QString(), content);
    layout->addWidget(m_eventsTitle);
    auto* paging = new QHBoxLayout;
    paging->setContentsMargins(12, 0, 0, 0);
    m_summary = plainLabel(QString(), content);
    makeSecondary(m_summary, captionFont(font()));
    paging->addWidget(m_summary);
    paging->addStretch(1);
    m_pageSizePicker = new QComboBox(content);
    m_pageSizePicker->setObjectName(QStringLiteral("pageSizePicker"));
    m_pageSizePicker->setAccessibleName(QStringLiteral("Page Size"));
    m_pageSizePicker->setFixedWidth(140);
    // The number travels as item data, so the "/page" text never has to be parsed: picking
    // "50/page" would hand 50 to the session, and refreshEvents finds the entry by the same
    // number.
    for (qint64 size : eventPageSizeOptions())
        m_pageSizePicker->addItem(QString::number(size) + QStringLiteral("/page"), size);
    connect(m_pageSizePicker, &QComboBox::activated, this,
            [this](int i) { m_session->setEventsPageSize(m_pageSizePicker->itemData(i).toLongLong()); });
    paging->addWidget(pickerLabel(m_pageSizePicker));
    paging->addWidget(m_pageSizePicker);
    m_previous =
        new QPushButton(Symbols::icon(QStringLiteral("chevron.left")), QStringLiteral("Previous Page"), content);
    m_previous->setAutoDefault(false);
    connect(m_previous, &QPushButton::clicked, this, [this] { m_session->showPreviousEventsPage(); });
    paging->addWidget(m_previous);
    m_pageLabel = plainLabel(QString(), content);
    makeSecondary(m_pageLabel, captionFont(font()));
    m_pageLabel->setMinimumWidth(90);
    m_pageLabel->setAlignment(Qt::AlignCenter);
    paging->addWidget(m_pageLabel);
    m_next = new QPushButton(Symbols::icon(QStringLiteral("chevron.right")), QStringLiteral("Next Page"), content);
    m_next->setAutoDefault(false);
    m_next->setLayoutDirection(Qt::RightToLeft); // the chevron after the text
    connect(m_next, &QPushButton::clicked, this, [this] { m_session->showNextEventsPage(); });
    paging->addWidget(m_next);
    layout->addLayout(paging);
    m_noEvents = plainLabel(QStringLiteral("No recorded events for the selected filters."), content);
    makeSecondary(m_noEvents, font());
    m_noEvents->setContentsMargins(12, 2, 0, 2);
    layout->addWidget(m_noEvents);
    m_eventsList = makeEmbeddedList(content);
    m_eventsList->setObjectName(QStringLiteral("eventsList"));
    m_eventsList->setAccessibleName(QStringLiteral("Recent Events"));
    // Reached by Tab and read row by row with the arrow keys.
    m_eventsList->setFocusPolicy(Qt::StrongFocus);
    m_eventsModel = new EventRowsModel(m_eventsList);
    m_eventsList->setModel(m_eventsModel);
    addFocusRingWhileEmpty(m_eventsList);
    m_eventsList->setItemDelegate(new EventRowDelegate(m_eventsModel, m_eventsList));
    // Two filters are needed because the events arrive at different objects: a width change at the
    // viewport, the keyboard focus at the list itself. eventFilter tells them apart by the watched
    // object.
    m_eventsList->viewport()->installEventFilter(this);
    m_eventsList->installEventFilter(this);
    layout->addWidget(m_eventsList);
    layout->addStretch(1);
    return content;
}

// Runs on each change of the session. Metrics come before events for a reason: refreshMetrics
// fills the kind and organization pickers, and refreshEvents then looks the chosen entries up in
// them.
void SyncDiagnosticsSheet::refresh() {
    // Stays set until the last widget is written; the search field's and spin boxes' handlers
    // ignore changes meanwhile. An early return added between here and the reset would leave those
    // controls dead.
    m_updating = true;
    const std::optional<QString>& status = m_session->copyStatusText();
    m_status->setVisible(status.has_value());
    if (status && m_status->text() != *status)
        m_status->setText(*status);
    // The label must match the one given in buildHeader, otherwise headerButton returns null and
    // the button's state is not updated.
    if (QPushButton* checksum = headerButton(QStringLiteral("Export Checksum File")))
        checksum->setEnabled(m_session->document(DiagnosticsSession::Document::Checksum).has_value());
    refreshCoordinator();
    // Metrics rows and picker entries are rebuilt only when the session's inputs have a new
    // generation, so a change of filter or page does not reset the metrics list. The number is
    // stored first and marks these inputs as shown.
    if (m_shownInputsGeneration != m_session->inputsGeneration()) {
        m_shownInputsGeneration = m_session->inputsGeneration();
        refreshMetrics();
    }
    refreshRetention();
    refreshEvents();
    m_updating = false;
}

void SyncDiagnosticsSheet::refreshCoordinator() {
    const auto& snapshot = m_session->snapshot();
    // An equal snapshot leaves the labels as they are. The separate flag lets the first call
    // through even if there is no snapshot yet and the two values already match.
    if (m_coordinatorShown && snapshot == m_shownSnapshot)
        return;
    m_coordinatorShown = true;
    m_shownSnapshot = snapshot;
    // Deleting a label also takes it out of the layout. The list is cleared right after, since
    // coordinatorLines reads its pointers.
    qDeleteAll(m_coordinatorLabels);
    m_coordinatorLabels.clear();
    m_coordinatorLoading->setVisible(!snapshot);
    if (!snapshot)
        return;
    // Each endpoint adds a name and four lines, so two endpoints make ten labels. Each one goes
    // into m_coordinatorLabels too; a label left out of it would stay on screen after the next
    // snapshot.
    for (const SyncCoordinator::EndpointDiagnostics& d : snapshot->endpoints) {
        auto* name = plainLabel(d.endpointName, m_coordinatorBox);
        name->setFont(headlineFont(font()));
        m_coordinatorLayout->addWidget(name);
        m_coordinatorLabels.append(name);
        const QStringList lines = {QStringLiteral("Active buckets: ") + QString::number(d.activeBucketCount),
                                   QStringLiteral("Throttled buckets: ") + QString::number(d.throttledBucketCount),
                                   QStringLiteral("Global cooldown: ") +
                                       QString::number(d.globalCooldownRemainingSeconds) + QStringLiteral("s"),
                                   QStringLiteral("Global throttle streak: ") +
                                       QString::number(d.globalConsecutiveThrottleCount)};
        for (const QString& line : lines) {
            auto* label = plainLabel(line, m_coordinatorBox);
            makeSecondary(label, captionFont(font()));
            m_coordinatorLayout->addWidget(label);
            m_coordinatorLabels.append(label);
        }
    }
}

void SyncDiagnosticsSheet::refreshMetrics() {
    const DiagnosticsModel& model = m_session->model();
    // One reading of the clock serves all rows, so their relative times agree with each other. A
    // clock in the context takes the place of the system's.
    const QDateTime now = (m_context.clock ? m_context.clock : &Clock::system())->now();
    // The keyboard's place in the list outlives the rows being read again (a reset reads them anew).
    const QModelIndex current = m_metricsList->currentIndex();
    // The organization's id is remembered rather than the row number, because the new rows may
    // come in another order. It has to be read before setRows, whose model reset clears the
    // current index; a null id means there was no current row.
    const QUuid currentID = current.isValid() ? m_metricsModel->rows.at(current.row()).organizationID : QUuid();
    QList<MetricsRow> rows;
    const QList<OrganizationSyncMetrics> sorted = model.sortedMetrics();
    rows.reserve(sorted.size());
    for (const OrganizationSyncMetrics& m : sorted) {
        MetricsRow row;
        row.organizationID = m.organizationID;
        row.name = model.organizationName(m.organizationID);
        // The lines come out as, for example, "429 count: 2" and "Lookups: 7 (success 5,
        // unavailable 1, failed 1)". Their number has to stay at the four that
        // MetricsRowDelegate::rowHeight allows for.
        row.details = {m.lastRunAt ? QStringLiteral("Last run: ") + relativeDateText(*m.lastRunAt, now)
                                   : QStringLiteral("Last run: never"),
                       QStringLiteral("Last duration: ") + durationText(m.lastRunDurationSeconds) + QStringLiteral("s"),
                       QStringLiteral("429 count: ") + QString::number(m.rateLimit429Count),
                       QStringLiteral("Lookups: ") + QString::number(m.lookupCount) + QStringLiteral(" (success ") +
                           QString::number(m.lookupSuccessCount) + QStringLiteral(", unavailable ") +
                           QString::number(m.lookupUnavailableCount) + QStringLiteral(", failed ") +
                           QString::number(m.lookupFailedCount) + QStringLiteral(")")};
        row.updated = QStringLiteral("Updated: ") + relativeDateText(m.updatedAt, now);
        rows.append(std::move(row));
    }
    m_noMetrics->setVisible(rows.isEmpty());
    m_metricsList->setVisible(!rows.isEmpty());
    m_metricsModel->setRows(std::move(rows));
    // If the organization is no longer listed, no row matches and the list stays without a current
    // row.
    for (int i = 0; !currentID.isNull() && i < m_metricsModel->rowCount(); ++i)
        if (m_metricsModel->rows.at(i).organizationID == currentID)
            m_metricsList->setCurrentIndex(m_metricsModel->index(i));
    m_metricsList->doItemsLayout();
    // The list is made exactly as tall as its rows, so the sheet scrolls and the list does not:
    // three rows of 122 pixels give 366. Both factors must be up to date, so this follows setRows.
    m_metricsList->setFixedHeight(m_metricsModel->rowCount() * MetricsRowDelegate::rowHeight(m_metricsList->font()));
    m_storedEvents->setText(QStringLiteral("Stored events: ") + QString::number(model.inputs().events.size()));

    // The pickers follow the lists; the chosen entry stays chosen even when no event carries it any more.
    auto fill = [](QComboBox* picker, QStringList options, const QString& allLabel, const QString& selected) {
        if (!options.contains(selected))
            options.append(selected);
        bool same = picker->count() == options.size();
        for (int i = 0; same && i < options.size(); ++i)
            same = picker->itemData(i).toString() == options.at(i);
        // When the entries already match in number and order, only the index is set, which spares
        // the picker a rebuild. Otherwise clear() drops the index and it is set again after
        // filling.
        if (same) {
            picker->setCurrentIndex(options.indexOf(selected));
            return;
        }
        picker->clear();
        for (const QString& option : options)
            picker->addItem(option == QLatin1String(kAllFilter) ? allLabel : option, option);
        picker->setCurrentIndex(options.indexOf(selected));
    };
    fill(m_kindPicker, model.availableEventKinds(), QStringLiteral("All Events"), m_session->filters().eventKind);
    fill(m_orgPicker, model.availableOrganizationNames(), QStringLiteral("All Organizations"),
         m_session->filters().organizationName);
}

void SyncDiagnosticsSheet::refreshRetention() {
    // A stored value is shown as it is, outside the range too: it is clamped only when applied. A value past
    // what a stepper holds is shown at the stepper's bound rather than as what is left of it after a cut.
    const auto shown = [](qint64 value) {
        // A plain cast to int would drop the upper bits; clamped, a stored 5000000000 shows as
        // 2147483647.
        return int(std::clamp<qint64>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    const int entries = shown(m_session->auditRetentionMaxEntries());
    const int days = shown(m_session->auditRetentionMaxAgeDays());
    const DiagnosticsFeed::Range entriesRange = DiagnosticsFeed::maxEntriesRange().including(entries);
    const DiagnosticsFeed::Range daysRange = DiagnosticsFeed::maxAgeDaysRange().including(days);
    // The range must take in the value before setValue is called, because a spin box forces its
    // value into its range. It is worked out anew each time, so the extra room goes away once the
    // stored value is back inside the normal limits.
    m_maxEntries->setRange(int(entriesRange.minimum), int(entriesRange.maximum));
    m_maxAge->setRange(int(daysRange.minimum), int(daysRange.maximum));
    // setValue rewrites the field's text, so it is skipped when nothing changed; a refresh can
    // come while digits are still being typed.
    if (m_maxEntries->value() != entries)
        m_maxEntries->setValue(entries);
    if (m_maxAge->value() != days)
        m_maxAge->setValue(days);
}

// Writes the filter controls, then the page of events, from one query result, so counts, page
// label and rows agree with each other.
void SyncDiagnosticsSheet::refreshEvents() {
    const DiagnosticsModel& model = m_session->model();
    const EventFilterState& filters = m_session->filters();
    const EventQuery& q = m_session->eventQuery();

    // Most refreshes during a search come from the user's own typing, when both texts are already
    // equal. Setting the text anyway would move the cursor to the end of the field.
    if (m_search->text() != filters.searchText)
        m_search->setText(filters.searchText);
    m_severitySegments.at(int(filters.severity))->setChecked(true);
    const int kindIndex = m_kindPicker->findData(filters.eventKind);
    // findData gives -1 for a value the picker does not hold; the index is then left alone instead
    // of blanking the picker.
    if (kindIndex >= 0)
        m_kindPicker->setCurrentIndex(kindIndex);
    const int orgIndex = m_orgPicker->findData(filters.organizationName);
    if (orgIndex >= 0)
        m_orgPicker->setCurrentIndex(orgIndex);
    m_clear->setEnabled(!filters.filtersAtRest());
    const QList<EventSeverityFilter> severities = allEventSeverityFilters();
    // The position in severities serves three lists at once, so the chips and q.severityCounts
    // must both follow the order of allEventSeverityFilters.
    for (int i = 0; i < severities.size(); ++i)
        m_chips.at(i)->setText(severityTitle(severities.at(i)) + QStringLiteral(": ") +
                               QString::number(q.severityCounts[size_t(i)]));

    m_eventsTitle->setText(QStringLiteral("Recent Events (") + QString::number(q.filtered.size()) +
                           QStringLiteral(")"));
    m_summary->setText(q.summary);
    const int sizeIndex = m_pageSizePicker->findData(filters.storedPageSize);
    m_pageSizePicker->setCurrentIndex(sizeIndex); // -1 (nothing chosen) for a size the picker does not offer
    // Pages count from 0 and are shown from 1: with currentPage 0 and lastPageIndex 2 the label
    // reads "Page 1 / 3", Previous is off and Next is on.
    m_previous->setEnabled(q.currentPage > 0);
    m_next->setEnabled(q.lastPageIndex > q.currentPage);
    m_pageLabel->setText(QStringLiteral("Page ") + QString::number(q.currentPage + 1) + QStringLiteral(" / ") +
                         QString::number(q.lastPageIndex + 1));

    const QDateTime now = (m_context.clock ? m_context.clock : &Clock::system())->now();
    QList<EventRow> rows;
    rows.reserve(q.pageEnd - q.pageStart);
    // pageEnd is exclusive, and q.filtered holds positions in inputs().events rather than events.
    // With filtered 4, 9, 12 and a page from 2 to 3, the single row shown is event 12.
    for (qsizetype i = q.pageStart; i < q.pageEnd; ++i) {
        const SyncAuditEvent& e = model.inputs().events.at(q.filtered.at(i));
        EventRow row{QStringLiteral("[") + e.severity.toUpper() + QStringLiteral("] ") + e.organizationName,
                     relativeDateText(e.occurredAt, now), e.message, e.details, QString()};
        // The heading shouts the severity while the spoken text uses normal case: "warning"
        // becomes "[WARNING]" on screen and "Warning" for the assistive tool. An empty severity
        // passes through both as empty text.
        const QString severity = e.severity.left(1).toUpper() + e.severity.mid(1);
        row.spoken = severity + QStringLiteral(", ") + e.organizationName + QStringLiteral(", ") + row.when +
                     QStringLiteral(": ") + e.message;
        if (!e.details.isEmpty())
            row.spoken += QStringLiteral(". ") + e.details;
        rows.append(std::move(row));
    }
    m_noEvents->setVisible(rows.isEmpty());
    m_eventsList->setVisible(!rows.isEmpty());
    m_eventsModel->setRows(std::move(rows));
    m_eventsList->doItemsLayout(); // lay the page out now, not on the next pass of the event loop
    // The height comes after setRows and the layout, so that it is taken from the new page's rows
    // and not from the previous page's.
    fitHeight(m_eventsList);
    // Replacing the rows cleared the current row, and with the focus already here no FocusIn will
    // follow to mark one. Without the focus, eventFilter does it when the focus arrives.
    if (m_eventsList->hasFocus())
        markKeyboardRow(m_eventsList);
}

// Compares the exact label and returns null when none matches, so callers have to check the
// result.
QPushButton* SyncDiagnosticsSheet::headerButton(const QString& label) const {
    for (QPushButton* b : m_headerButtons)
        if (b->text() == label)
            return b;
    return nullptr;
}

// The filter's numeric value is the position in the list; at() requires it to be within the
// segments buildFilterBar made.
QPushButton* SyncDiagnosticsSheet::severitySegment(EventSeverityFilter filter) const {
    return m_severitySegments.at(int(filter));
}

QPushButton* SyncDiagnosticsSheet::severityChip(EventSeverityFilter filter) const {
    return m_chips.at(int(filter));
}

QStringList SyncDiagnosticsSheet::coordinatorLines() const {
    QStringList lines;
    // isVisibleTo asks whether the label would show if the sheet did, so the answer is right even
    // before the sheet is opened, when isVisible would be false.
    if (m_coordinatorLoading->isVisibleTo(const_cast<SyncDiagnosticsSheet*>(this)))
        lines << m_coordinatorLoading->text();
    for (QLabel* label : m_coordinatorLabels)
        lines << label->text();
    return lines;
}

// Gives the row's texts from top to bottom as painted: the name, the details, then the update
// time. The row must exist, since at() does not accept one out of range.
QStringList SyncDiagnosticsSheet::metricsRowLines(int row) const {
    const MetricsRow& r = m_metricsModel->rows.at(row);
    return QStringList{r.name} + r.details + QStringList{r.updated};
}

// Uses the delegate's own geometry, so the result is the area that reacts to clicks. visualRect
// gives viewport coordinates, so the rectangle is relative to the metrics list's viewport, not to
// the sheet.
QRect SyncDiagnosticsSheet::metricsResetButtonRect(int row) const {
    return MetricsRowDelegate::buttonRect(m_metricsList->visualRect(m_metricsModel->index(row, 0)),
                                          m_metricsList->font());
}

// Only watches: each event still goes on to the base class and its target, so focus and resizing
// work as usual.
bool SyncDiagnosticsSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_eventsList && event->type() == QEvent::FocusIn)
        markKeyboardRow(m_eventsList);
    // Long details take one or two lines depending on the width: a new width may change the rows' heights.
    if (watched == m_eventsList->viewport() && event->type() == QEvent::Resize) {
        auto* resize = static_cast<QResizeEvent*>(event);
        // Only the width counts. fitHeight changes the list's height, which sends another Resize;
        // reacting to that as well would repeat the layout for nothing.
        if (resize->oldSize().width() != resize->size().width()) {
            m_eventsList->doItemsLayout();
            fitHeight(m_eventsList);
        }
    }
    return QDialog::eventFilter(watched, event);
}

void SyncDiagnosticsSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can receive several show events; the flag keeps a second loop from running beside
    // the first. The base class goes first, and the sheet already counts as visible here, which
    // the loop checks for.
    if (!m_loopStarted) {
        m_loopStarted = true;
        snapshotLoop();
    }
}

// Contains no wait, so the whole body runs within the call even though it is a coroutine; the
// header button can therefore start it and drop the task. An m_coordinator that is set takes the
// place of the shared one.
QCoro::Task<> SyncDiagnosticsSheet::refreshSnapshot() {
    QPointer<SyncDiagnosticsSheet> self(this);
    const Clock& clock = m_context.clock ? *m_context.clock : Clock::system();
    SyncCoordinator& coordinator = m_coordinator ? *m_coordinator : SyncCoordinator::shared();
    // The coordinator lives on this thread and answers at once; there is nothing to wait for.
    SyncCoordinator::DiagnosticsSnapshot snapshot = coordinator.diagnosticsSnapshot(clock.now());
    if (self)
        m_session->setSnapshot(std::move(snapshot));
    co_return;
}

QCoro::Task<> SyncDiagnosticsSheet::snapshotLoop() {
    // The pointer lives in the coroutine's own frame, so it can still be read after the sheet is
    // destroyed, when touching a member could not be done.
    QPointer<SyncDiagnosticsSheet> self(this);
    Sleeper* sleeper = m_context.sleeper ? m_context.sleeper : &Sleeper::real();
    co_await refreshSnapshot();
    while (self && self->isVisible()) {
        co_await sleeper->sleep(std::chrono::seconds(5));
        // The sheet may have closed or been deleted during the sleep, so this comes before any use
        // of it. With snapshots at 0, 5 and 10 seconds and a close at 12, the loop wakes at 15 and
        // ends without taking another.
        if (!self || !self->isVisible())
            co_return;
        co_await self->refreshSnapshot();
    }
}

void SyncDiagnosticsSheet::copyReport() {
    const QString report = m_session->copyDiagnosticsReport();
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(report);
}

// Asks for a path, has the session write the document it holds for this kind, and tells after the
// outcome. The call returns before the user has answered, unless an installed chooser answers at
// once.
void SyncDiagnosticsSheet::saveWithChooser(DiagnosticsSession::Document kind, const QString& defaultName,
                                           const QString& filter, std::function<void(std::optional<QString>)> after) {
    QPointer<SyncDiagnosticsSheet> self(this);
    auto done = [self, kind, after](std::optional<QString> path) {
        if (!self)
            return;
        // saved gets a value only when a path was chosen and the write succeeded, so after
        // receives nullopt for a cancelled dialog and a failed write alike. If the sheet is gone,
        // after is not called at all.
        std::optional<QString> saved;
        if (path && self->m_session->saveDocument(kind, *path))
            saved = path;
        if (after)
            after(saved);
    };
    // A checksum is offered the folder its bundle was saved to, so the two files end up side by
    // side; if that folder does not exist any more, the usual suggestion is used.
    const QString saveFolder = kind == DiagnosticsSession::Document::Checksum && QFileInfo(m_bundleFolder).isDir()
                                   ? m_bundleFolder
                                   : suggestedFolder();
    const SaveFileChooser& chooser = saveChooser();
    // An installed chooser receives no folder, only the name, filter and callback; saveFolder
    // matters to defaultChooser alone.
    if (chooser)
        chooser(this, defaultName, filter, done);
    else
        defaultChooser(this, saveFolder, defaultName, filter, done);
}

// The export call comes first because saveWithChooser is given only the document's kind, and the
// session writes what it holds for that kind.
void SyncDiagnosticsSheet::exportCSV() {
    m_session->exportDiagnosticsCSV();
    saveWithChooser(DiagnosticsSession::Document::CSV, QStringLiteral("Pelloran_Diagnostics.csv"),
                    QStringLiteral("CSV files (*.csv)"));
}

void SyncDiagnosticsSheet::exportJSON() {
    // Without a document there is nothing to save, so the user is not asked for a path.
    if (!m_session->exportDiagnosticsJSON())
        return;
    saveWithChooser(DiagnosticsSession::Document::JSON, QStringLiteral("Pelloran_Diagnostics.json"),
                    QStringLiteral("JSON files (*.json)"));
}

void SyncDiagnosticsSheet::exportChecksum() {
    // Reached from the header button and from onEncryptedExport; in both cases the dialog appears
    // only if the session holds a checksum.
    if (!m_session->document(DiagnosticsSession::Document::Checksum))
        return;
    saveWithChooser(DiagnosticsSession::Document::Checksum, QStringLiteral("Pelloran_Diagnostics_Encrypted.sha256"),
                    QStringLiteral("Checksum files (*.sha256);;Text files (*.txt)"));
}

// Runs after the passphrase dialog has closed. The bundle is made before the path is asked for, so
// a failed export ends here without a save dialog.
void SyncDiagnosticsSheet::onEncryptedExport(const QString& passphrase, bool includeChecksum) {
    if (!m_session->exportEncryptedBundle(passphrase, includeChecksum))
        return;
    QPointer<SyncDiagnosticsSheet> self(this);
    saveWithChooser(DiagnosticsSession::Document::EncryptedBundle,
                    QStringLiteral("Pelloran_Diagnostics_Encrypted.json"), QStringLiteral("JSON files (*.json)"),
                    [self](std::optional<QString> saved) {
                        // The folder is stored before exportChecksum runs, as saveWithChooser
                        // reads it to place the checksum next to the bundle. A cancelled or failed
                        // save keeps the earlier folder.
                        if (self && saved)
                            self->m_bundleFolder = QFileInfo(*saved).absolutePath();
                        // The session is told the outcome even when nothing was saved, with
                        // nullopt, and its answer decides whether the checksum dialog follows.
                        if (self && self->m_session->handleEncryptedExportCompletion(saved))
                            self->exportChecksum();
                    });
}

// Opens the question without blocking; the reset happens in the click handler, so any other way of
// closing the box leaves the counters alone.
void SyncDiagnosticsSheet::confirmResetAll() {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Reset All Counters?"),
                                QStringLiteral("Reset All Counters?"), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("resetAllConfirmation"));
    box->setInformativeText(QStringLiteral("This will clear 429 and lookup counters for all organizations."));
    makePlainText(box);
    widenAlert(box);
    QPushButton* reset = box->addButton(QStringLiteral("Reset"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Cancel answers both Return and Escape, so a key pressed by reflex does not clear the
    // counters; Reset has to be picked on purpose.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPointer<SyncDiagnosticsSheet> self(this);
    connect(reset, &QPushButton::clicked, this, [self] {
        if (self)
            self->m_session->confirmResetAllCounters();
    });
    box->open();
}
