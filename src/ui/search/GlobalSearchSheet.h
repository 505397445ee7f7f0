#pragma once

#include "common/AppContext.h"
#include "search/GlobalSearchState.h"
#include "store/Records.h"

#include <QDialog>
#include <QUuid>

#include <functional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class SearchResultListView;

// The cross-organization search sheet: the local index ("Indexed") or every organization's API ("Live
// Across Orgs"). "Open" hands the result's organization and serial number to the presenter and closes the
// sheet; closing it any way (Escape included) cancels a live search under way.
class GlobalSearchSheet : public QDialog {
    Q_OBJECT
public:
    using OpenResult = std::function<void(const QUuid& organizationID, const QString& serialNumber)>;

    GlobalSearchSheet(const AppContext& context, QList<Item> organizations, OpenResult onOpenResult,
                      double staleThresholdSeconds = kSearchStaleThresholdSeconds, QWidget* parent = nullptr);
    ~GlobalSearchSheet() override;

    GlobalSearchState* state() const { return m_state; }
    void setOrganizations(QList<Item> organizations) { m_state->setOrganizations(std::move(organizations)); }

    void openIndexedResult(int row);
    void openLiveResult(int row);

    // For tests.
    QLineEdit* searchField() const { return m_searchField; }
    QPushButton* modeButton(SearchMode mode) const;
    QPushButton* freshnessButton(FreshnessFilter filter) const;
    QPushButton* liveSearchButton() const { return m_liveButton; }
    QProgressBar* liveProgress() const { return m_liveProgress; }
    QLabel* liveStatusLabel() const { return m_liveStatus; }
    QLabel* queryChangedLabel() const { return m_queryChanged; }
    SearchResultListView* indexedList() const { return m_indexedList; }
    SearchResultListView* liveList() const { return m_liveList; }
    // The empty state shown in a mode, or null while that mode shows its list.
    QWidget* visibleEmptyState() const;
    QString emptyStateTitle() const;

protected:
    void done(int result) override;

private:
    void showIndexedResults();
    void showLiveState();
    void showMode();
    void openResult(SearchResultListView* list, int row);

    GlobalSearchState* m_state;
    OpenResult m_onOpenResult;
    QLineEdit* m_searchField = nullptr;
    QButtonGroup* m_modeGroup = nullptr;
    QButtonGroup* m_freshnessGroup = nullptr;
    QStackedWidget* m_modePages = nullptr;
    QWidget* m_indexedPage = nullptr;
    QWidget* m_livePage = nullptr;
    QStackedWidget* m_indexedStack = nullptr;
    SearchResultListView* m_indexedList = nullptr;
    QWidget* m_noMatches = nullptr;
    QPushButton* m_liveButton = nullptr;
    QProgressBar* m_liveProgress = nullptr;
    QLabel* m_liveStatus = nullptr;
    QLabel* m_queryChanged = nullptr;
    QStackedWidget* m_liveStack = nullptr;
    SearchResultListView* m_liveList = nullptr;
    QWidget* m_liveEmpty = nullptr;
    QLabel* m_liveEmptyIcon = nullptr;
    QLabel* m_liveEmptyTitle = nullptr;
};
