// Every window and sheet as an assistive tool meets it: through QAccessible, offscreen.
#include "app/UserGuideWindow.h"
#include "operations/BulkAssignment.h"
#include "refresh/AutoRefreshScheduler.h"
#include "refresh/AutoRefreshSettings.h"
#include "support/ui/MainWindowFixture.h"
#include "support/ui/WidgetTestSupport.h"
#include "ui/dashboard/DashboardWidget.h"
#include "ui/dashboard/DeviceDetailsPane.h"
#include "ui/dashboard/ElidedLabel.h"
#include "ui/diagnostics/SyncDiagnosticsSheet.h"
#include "ui/main/MainWindow.h"
#include "ui/main/OrganizationSheet.h"
#include "ui/main/WelcomeView.h"
#include "ui/operations/BulkAssignSheet.h"
#include "ui/operations/ExportOptionsSheet.h"
#include "ui/search/GlobalSearchSheet.h"
#include "ui/search/SearchResultList.h"

#include <QCoro/QCoroSignal>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStyleHints>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <cmath>
#include <memory>

namespace {

QString describe(const QWidget* w) {
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName() +
           QStringLiteral(" \"") +
           (qobject_cast<const QAbstractButton*>(w) ? static_cast<const QAbstractButton*>(w)->text() : QString()) +
           QLatin1Char('"');
}

// The clear button of a search field, or null.
QToolButton* clearButtonOf(QLineEdit* field) {
    for (QToolButton* button : field->findChildren<QToolButton*>())
        if (button->defaultAction() && button->defaultAction()->text() == QLatin1String("Clear Search"))
            return button;
    return nullptr;
}

bool takesTab(const QWidget* w) {
    return (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled();
}

// The widgets Tab visits from the focused one, once round the window.
QList<QWidget*> tabChain(QWidget* top) {
    QList<QWidget*> chain;
    QWidget* first = nullptr;
    for (QWidget* w : top->findChildren<QWidget*>())
        if (takesTab(w) && !w->focusProxy()) {
            first = w;
            break;
        }
    if (!first)
        return chain;
    first->setFocus(Qt::TabFocusReason);
    processEvents(1);
    for (int i = 0; i < 300; ++i) {
        QWidget* focused = QApplication::focusWidget();
        if (!focused || chain.contains(focused))
            break;
        chain << focused;
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    return chain;
}

// Every control a keyboard can reach has a role and a name, and no two fields of a screen share one (a
// box's title is no field's name); rows of item views have names too. Buttons and progress bars are named
// while hidden as well: they show with a run or a notice, and are read out then.
// Whether an assistive tool reading `iface` and what lies below it meets one of the drawn focus rings.
bool showsAFocusRing(QAccessibleInterface* iface, int depth = 0) {
    if (!iface || depth > 40)
        return false;
    if (iface->object() && iface->object()->objectName() == QLatin1String("focusRing"))
        return true;
    for (int i = 0; i < iface->childCount(); ++i)
        if (showsAFocusRing(iface->child(i), depth + 1))
            return true;
    return false;
}

void expectNamedControls(QWidget* top) {
    // The rings drawn round widgets that paint no focus of their own are no parts an assistive tool should list.
    EXPECT_FALSE(showsAFocusRing(QAccessible::queryAccessibleInterface(top))) << describe(top).toStdString();
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    widgets.prepend(top);
    QHash<QString, QWidget*> fieldNames;
    for (QWidget* w : widgets) {
        if ((qobject_cast<QAbstractButton*>(w) || qobject_cast<QProgressBar*>(w)) &&
            !w->inherits("QTableCornerButton") && !w->objectName().startsWith(QLatin1String("qt_"))) {
            EXPECT_FALSE(QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name).trimmed().isEmpty())
                << "unnamed: " << describe(w).toStdString();
        }
        if (takesTab(w) && (qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)) &&
            !w->objectName().startsWith(QLatin1String("qt_"))) {
            const QString name = QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
            EXPECT_FALSE(fieldNames.contains(name))
                << describe(w).toStdString() << " is named like " << describe(fieldNames.value(name)).toStdString();
            fieldNames.insert(name, w);
        }
        // A control made of parts (a spin box and its text field) is named once, as the whole.
        if (!takesTab(w) || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        ASSERT_TRUE(iface) << describe(w).toStdString();
        EXPECT_NE(iface->role(), QAccessible::NoRole) << describe(w).toStdString();
        EXPECT_FALSE(iface->text(QAccessible::Name).trimmed().isEmpty()) << describe(w).toStdString();
        // A tooltip's markup never reaches the words an assistive tool reads.
        EXPECT_FALSE(iface->text(QAccessible::Description).contains(QLatin1String("<p")))
            << describe(w).toStdString() << " " << iface->text(QAccessible::Description).toStdString();
        // A pop-up picker is named by its current choice: what it chooses comes from its label.
        if (auto* picker = qobject_cast<QComboBox*>(w); picker && !picker->isEditable()) {
            const auto labels = iface->relations(QAccessible::Label);
            EXPECT_TRUE(!labels.isEmpty() || iface->text(QAccessible::Name) != picker->currentText())
                << "no label: " << describe(w).toStdString() << " " << picker->accessibleName().toStdString();
        }
        if (!qobject_cast<QAbstractItemView*>(w))
            continue;
        for (int i = 0; i < std::min(iface->childCount(), 40); ++i) {
            QAccessibleInterface* row = iface->child(i);
            if (row && (row->role() == QAccessible::ListItem || row->role() == QAccessible::Cell)) {
                EXPECT_FALSE(row->text(QAccessible::Name).trimmed().isEmpty())
                    << describe(w).toStdString() << " row " << i;
            }
        }
    }
}

// A menu button's actions for assistive tools open its menu, as Space does, and return at once.
void expectMenuOpensByAccessibleAction(QToolButton* button) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(iface && iface->actionInterface()) << describe(button).toStdString();
    const QStringList actions = iface->actionInterface()->actionNames();
    EXPECT_TRUE(actions.contains(QAccessibleActionInterface::showMenuAction())) << describe(button).toStdString();
    for (const QString& action :
         {QAccessibleActionInterface::showMenuAction(), QAccessibleActionInterface::pressAction()}) {
        if (!actions.contains(action))
            continue;
        iface->actionInterface()->doAction(action);
        processEvents();
        EXPECT_TRUE(button->menu()->isVisible())
            << action.toStdString() << " opens nothing: " << describe(button).toStdString();
        button->menu()->close();
        processEvents();
        EXPECT_FALSE(button->isDown()) << describe(button).toStdString();
    }
}

// Every button is on the Tab chain and goes down under Space (released after being let up, so nothing
// is triggered here); a button with a menu opens it from the keyboard by its popup mode.
void expectKeyboardButtons(QWidget* top) {
    const QList<QWidget*> chain = tabChain(top);
    // Every list and table is a stop on the Tab chain, so its rows and their actions can be reached.
    for (QAbstractItemView* view : top->findChildren<QAbstractItemView*>()) {
        if (view->isVisible() && view->isEnabled() && !qobject_cast<QHeaderView*>(view) &&
            !view->objectName().startsWith(QLatin1String("qt_"))) {
            EXPECT_TRUE(chain.contains(view)) << "not on the Tab chain: " << describe(view).toStdString();
        }
    }
    for (QAbstractButton* b : top->findChildren<QAbstractButton*>()) {
        if (!b->isVisible() || !b->isEnabled() || b->objectName().startsWith(QLatin1String("qt_")))
            continue;
        // A search field's clear button shows, and is a stop, only while the field holds text.
        if (auto* field = qobject_cast<QLineEdit*>(b->parentWidget());
            field && clearButtonOf(field) == b && field->text().isEmpty())
            continue;
        // Segments of one choice are one stop on the Tab chain (the checked one); the arrow keys move
        // the choice along them.
        QButtonGroup* group = b->group() && b->group()->exclusive() ? b->group() : nullptr;
        if (group) {
            const QList<QAbstractButton*> segments = group->buttons();
            EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [&](auto* s) { return chain.contains(s); }))
                << "not on the Tab chain: " << describe(b).toStdString();
            if (b != group->checkedButton())
                continue;
            b->setFocus(Qt::TabFocusReason);
            QTest::keyClick(b, Qt::Key_Right);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
            EXPECT_EQ(QApplication::focusWidget(), b) << "arrows do not move along " << describe(b).toStdString();
            EXPECT_TRUE(b->isChecked()) << describe(b).toStdString();
            continue;
        }
        EXPECT_TRUE(chain.contains(b)) << "not on the Tab chain: " << describe(b).toStdString();
        auto* tool = qobject_cast<QToolButton*>(b);
        if (tool && tool->menu()) {
            EXPECT_EQ(tool->popupMode(), QToolButton::InstantPopup) << describe(b).toStdString();
            expectMenuOpensByAccessibleAction(tool);
            continue;
        }
        b->setFocus(Qt::TabFocusReason);
        QTest::keyPress(b, Qt::Key_Space);
        EXPECT_TRUE(b->isDown()) << "Space does not press " << describe(b).toStdString();
        b->setDown(false);
        QTest::keyRelease(b, Qt::Key_Space);
    }
}

// Paces in virtual time at once, but the scheduler's 30-second tick never ends: no automatic run starts
// on its own while auto-refresh is on.
class HeldTickSleeper : public QObject, public Sleeper {
    Q_OBJECT
public:
    explicit HeldTickSleeper(ManualClock& clock) : m_pacing(clock) {}
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override {
        if (holdAll || duration >= kSchedulerTick)
            co_await qCoro(this, &HeldTickSleeper::released);
        else
            co_await m_pacing.sleep(duration);
    }
    // Every wait is held, not only the tick's: nothing then moves the clock (and the texts that tell the time).
    bool holdAll = false;

signals:
    void released();

private:
    VirtualSleeper m_pacing;
};

class AccessibilityTest : public MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        serveDevices(30, "C02ACC", {"S2", "S1"});
        server.setServers(servers({{"S1", "Main MDM"}, {"S2", "Lab MDM"}}));
        context.sleeper = &heldTicks;
    }
    // The main window as `showMain` prepares it, the welcome view, a main window on the first start, then every
    // sheet, alert and window.
    std::vector<Screen> mainWindowWelcomeAndScreens(std::function<QWidget*()> showMain) {
        std::vector<Screen> all = {{"main window", std::move(showMain)},
                                   {"welcome",
                                    []() -> QWidget* {
                                        auto* welcome = new WelcomeView;
                                        welcome->setAttribute(Qt::WA_DeleteOnClose);
                                        welcome->resize(800, 700);
                                        welcome->show();
                                        return welcome;
                                    }},
                                   {"main window, first start", [this]() -> QWidget* { return openFirstStart(); }}};
        for (Screen& screen : screens())
            all.push_back(std::move(screen));
        return all;
    }
    // A second main window over a store that holds no organization yet: the welcome screen beside the empty
    // "Organizations" list, as on the first start.
    MainWindow* openFirstStart() {
        AppContext firstStart = context;
        firstStart.store = emptyStore.get();
        firstStartWindow = new MainWindow(firstStart);
        QSignalSpy started(firstStartWindow.data(), &MainWindow::startupFinished);
        firstStartWindow->show();
        EXPECT_TRUE(waitUntil([&] { return started.count() > 0; }));
        EXPECT_EQ(firstStartWindow->detailStack()->currentWidget(), firstStartWindow->welcomeView());
        return firstStartWindow;
    }
    void TearDown() override {
        delete firstStartWindow.data();
        delete window.data();
        // The closed window's scheduler loop still waits on its tick: let that wait end so the loop unwinds.
        heldTicks.holdAll = false;
        emit heldTicks.released();
        MainWindowFixture::TearDown();
    }

    // Auto-refresh on, so the sidebar shows its status row.
    void autoRefreshOn() { AutoRefreshSettings(settings).setCadence(AutoRefreshCadence::Every15m); }

    HeldTickSleeper heldTicks{clock};
    std::unique_ptr<Store> emptyStore = Store::openInMemory();
    QPointer<MainWindow> firstStartWindow;
};

// The device table's accessible cells are its rows as they stand. An assistive tool keeps the cells it
// was given; after a sync with fewer devices, a search, a sort, devices changed in place and another
// organization's list, each cell still reads the row now in its place, and the table counts its rows.
TEST_F(AccessibilityTest, DeviceTableCellsFollowItsRows) {
    openWindow();
    auto* table = window->findChild<QTableView*>(QStringLiteral("deviceTable"));
    ASSERT_TRUE(table);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(table);
    ASSERT_TRUE(iface && iface->tableInterface());
    DashboardView* view = window->dashboard()->view();
    const int serial = int(DeviceColumn::Serial);
    const auto expectCellsOnTheirRows = [&](const char* step) {
        SCOPED_TRACE(step);
        processEvents();
        const int rows = table->model()->rowCount();
        EXPECT_EQ(iface->tableInterface()->rowCount(), rows);
        // One child per cell, plus the header row and the (hidden) header column.
        EXPECT_EQ(iface->childCount(), (rows + 1) * (table->model()->columnCount() + 1));
        for (int row = 0; row < std::min(rows, 12); ++row) {
            QAccessibleInterface* cell = iface->tableInterface()->cellAt(row, serial);
            ASSERT_TRUE(cell) << row;
            EXPECT_EQ(cell->text(QAccessible::Name), table->model()->index(row, serial).data().toString()) << row;
        }
    };
    const auto syncWith = [&](int count, const std::string& prefix) {
        serveDevices(count, prefix);
        view->startSync();
        ASSERT_TRUE(
            waitUntil([&] { return view->deviceList().devices().size() == qsizetype(count) && !view->isLoading(); }));
    };

    expectCellsOnTheirRows("first sync");
    table->selectRow(25);
    syncWith(10, "C02ACC");
    expectCellsOnTheirRows("fewer devices");
    view->setSearchText(QStringLiteral("C02ACC100"));
    expectCellsOnTheirRows("search");
    table->sortByColumn(serial, Qt::DescendingOrder);
    expectCellsOnTheirRows("sort");
    QList<MSPDevice> changed;
    for (int i = 2; i < 5; ++i) {
        MSPDevice d = view->deviceList().devices().at(i);
        d.serialNumber = QStringLiteral("C02ACC1") + d.serialNumber; // moves under the descending sort
        changed << d;
    }
    view->deviceList().replaceDevices(changed);
    expectCellsOnTheirRows("changed in place");
    view->setSearchText(QString());
    window->setSelectedOrganizationID(orgB.id);
    ASSERT_TRUE(waitUntil([&] { return !view->isLoading(); }));
    expectCellsOnTheirRows("another organization");
}

// Every window and sheet, as a keyboard and a screen reader meet it.
TEST_F(AccessibilityTest, EveryScreenIsNamedAndWorksFromTheKeyboard) {
    autoRefreshOn();
    openWindow();
    const std::vector<Screen> all = mainWindowWelcomeAndScreens([&]() -> QWidget* {
        // A selected device: the inspector and the selection's "Assign to DMS" menu are shown.
        window->findChild<QTableView*>(QStringLiteral("deviceTable"))->selectRow(0);
        processEvents();
        return window;
    });
    for (const Screen& screen : all) {
        SCOPED_TRACE(screen.name);
        QPointer<QWidget> top = screen.open();
        ASSERT_TRUE(top);
        processEvents();
        QApplication::setActiveWindow(top->window());
        expectNamedControls(top);
        expectKeyboardButtons(top);
        closeScreen(screen, top);
    }
}

// Return presses the focused button of the main window and of every sheet, dialog and alert, as Space does,
// and no other (never the dialog's default button in its place); on a menu button it opens the menu. In a
// text field it presses the default button of the sheet whose Save answers Return (the edit sheet), and no
// button elsewhere.
TEST_F(AccessibilityTest, ReturnPressesTheFocusedButtonOnEveryScreen) {
    openWindow();
    std::vector<Screen> all = screens();
    // Last, as its toolbar's actions are cut off from what they do.
    all.push_back({"main window", [&]() -> QWidget* {
                       // A selected device: "Assign to DMS" and "Unassign Server" are shown.
                       window->findChild<QTableView*>(QStringLiteral("deviceTable"))->selectRow(0);
                       processEvents();
                       return window;
                   }});
    const QHash<QString, QString> fieldReturnPresses = {{QStringLiteral("edit organization"), QStringLiteral("Save")}};
    for (const Screen& screen : all) {
        SCOPED_TRACE(screen.name);
        QPointer<QWidget> top = screen.open();
        ASSERT_TRUE(top);
        processEvents();
        QApplication::setActiveWindow(top->window());
        // The buttons only report that they were pressed: what they do would close or change the screen.
        QList<QAbstractButton*> buttons;
        for (QAbstractButton* b : top->findChildren<QAbstractButton*>())
            if (qobject_cast<QPushButton*>(b) || qobject_cast<QToolButton*>(b))
                buttons << b;
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        for (QAbstractButton* b : buttons) {
            QObject::disconnect(b, SIGNAL(clicked(bool)), nullptr, nullptr);
            // A toolbar's button runs its action when pressed.
            if (auto* tool = qobject_cast<QToolButton*>(b); tool && tool->defaultAction())
                QObject::disconnect(tool->defaultAction(), &QAction::triggered, nullptr, nullptr);
            spies.push_back(std::make_unique<QSignalSpy>(b, &QAbstractButton::clicked));
        }
        const auto pressed = [&] {
            QStringList texts;
            for (size_t i = 0; i < spies.size(); ++i) {
                if (!spies[i]->isEmpty())
                    texts << buttons.at(qsizetype(i))->text();
                spies[i]->clear();
            }
            return texts;
        };
        for (QAbstractButton* b : buttons) {
            if (!b->isVisible() || !b->isEnabled() || !(b->focusPolicy() & Qt::TabFocus))
                continue;
            b->setFocus(Qt::TabFocusReason);
            ASSERT_EQ(QApplication::focusWidget(), b) << describe(b).toStdString();
            QTest::keyClick(b, Qt::Key_Return);
            auto* tool = qobject_cast<QToolButton*>(b);
            if (QMenu* menu = tool ? tool->menu() : nullptr) {
                EXPECT_TRUE(menu->isVisible()) << "Return opens no menu: " << describe(b).toStdString();
                EXPECT_EQ(pressed(), QStringList()) << "Return on " << describe(b).toStdString();
                menu->close();
                processEvents();
                QApplication::setActiveWindow(top->window()); // the closed menu leaves no window active
                continue;
            }
            EXPECT_EQ(pressed(), QStringList{b->text()}) << "Return on " << describe(b).toStdString();
        }
        const QString fieldDefault = fieldReturnPresses.value(QString::fromLatin1(screen.name));
        for (QLineEdit* field : top->findChildren<QLineEdit*>()) {
            if (!field->isVisible() || !field->isEnabled() || field->objectName().startsWith(QLatin1String("qt_")))
                continue;
            field->setFocus(Qt::TabFocusReason);
            QTest::keyClick(field, Qt::Key_Return);
            EXPECT_EQ(pressed(), fieldDefault.isEmpty() ? QStringList() : QStringList{fieldDefault})
                << "Return in " << describe(field).toStdString();
        }
        if (top != window)
            closeScreen(screen, top);
    }
}

// Where two pictures of a widget differ, or an empty rectangle where they do not.
QRect changedArea(const QImage& a, const QImage& b) {
    QRect area;
    if (a.size() != b.size())
        return QRect(QPoint(0, 0), a.size().expandedTo(b.size()));
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                area |= QRect(x, y, 1, 1);
    return area;
}

// Every stop on the Tab chain of the main window and of every sheet, dialog, alert and window over it is named
// and shows that it has the focus: it looks different with the focus than without it, by more than a text
// caret (a line one or two pixels wide, which a field shows with the focus whether or not it is marked). A
// pane that only scrolls would show nothing, and is no stop. A search field with text shows its clear button,
// which is a stop of its own.
TEST_F(AccessibilityTest, EveryTabStopOfEveryWindowShowsTheFocus) {
    openWindow();
    // Nothing changes on its own between two pictures: the diagnostics sheet's snapshot loop would move the
    // clock, and its events' "min. ago" with it.
    heldTicks.holdAll = true;
    // A caret that blinks would come and go between two pictures of a field.
    const int flashTime = QGuiApplication::styleHints()->cursorFlashTime();
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    const auto fillSearchFields = [](QWidget* top, const QString& text) {
        for (QLineEdit* field : top->findChildren<QLineEdit*>())
            if (clearButtonOf(field) && field->isVisible() && field->text().isEmpty())
                field->setText(text);
    };
    std::vector<Screen> all = mainWindowWelcomeAndScreens([&]() -> QWidget* {
        // The search keeps every device; a selected one shows the inspector.
        fillSearchFields(window, QStringLiteral("C02ACC"));
        window->findChild<QTableView*>(QStringLiteral("deviceTable"))->selectRow(0);
        EXPECT_TRUE(waitUntil([&] { return window->findChild<DeviceDetailsPane*>()->isVisible(); }));
        return window;
    });
    // The sheets with nothing to list: no stop of what they show then (an empty list included, were it shown) is
    // left without a mark. No live search runs: its busy bar would move between two pictures.
    const auto searchListingNothing = [&](SearchMode mode) -> QWidget* {
        GlobalSearchSheet* sheet = window->openGlobalSearchSheet();
        sheet->modeButton(mode)->click();
        sheet->searchField()->setText(QStringLiteral("NO-SUCH-DEVICE"));
        SearchResultListView* list = mode == SearchMode::Indexed ? sheet->indexedList() : sheet->liveList();
        EXPECT_EQ(list->model()->rowCount(), 0);
        return sheet;
    };
    all.push_back({"search, indexed, finds nothing", [&] { return searchListingNothing(SearchMode::Indexed); }});
    all.push_back({"search, live, no results", [&] { return searchListingNothing(SearchMode::Live); }});
    all.push_back({"diagnostics, a search that finds no event", [&]() -> QWidget* {
                       QWidget* sheet = screenNamed("diagnostics").open();
                       auto* diagnostics = qobject_cast<SyncDiagnosticsSheet*>(sheet);
                       EXPECT_TRUE(diagnostics);
                       if (!diagnostics)
                           return sheet;
                       diagnostics->searchField()->setText(QStringLiteral("NO-SUCH-EVENT"));
                       auto* events = diagnostics->findChild<QAbstractItemView*>(QStringLiteral("eventsList"));
                       EXPECT_TRUE(events && events->model()->rowCount() == 0);
                       return sheet;
                   }});
    // Last, as it leaves the table without rows: a list with no row to mark still shows that it has the focus.
    all.push_back({"main window, a search that finds nothing", [&]() -> QWidget* {
                       auto* search = window->findChild<QLineEdit*>(QStringLiteral("searchField"));
                       EXPECT_TRUE(search);
                       if (search)
                           search->setText(QStringLiteral("NO-SUCH-DEVICE"));
                       auto* table = window->findChild<QTableView*>(QStringLiteral("deviceTable"));
                       EXPECT_TRUE(waitUntil([&] { return table->model()->rowCount() == 0; }));
                       return window;
                   }});
    for (const Screen& screen : all) {
        SCOPED_TRACE(screen.name);
        QPointer<QWidget> top = screen.open();
        ASSERT_TRUE(top);
        fillSearchFields(top, QStringLiteral("sync"));
        processEvents();
        QApplication::setActiveWindow(top->window());
        const QList<QWidget*> chain = tabChain(top);
        EXPECT_FALSE(chain.isEmpty());
        if (top == window) {
            EXPECT_TRUE(chain.contains(window->findChild<QTableView*>(QStringLiteral("deviceTable"))));
        }
        // With organizations or none, the sidebar's list is a stop.
        if (qobject_cast<MainWindow*>(top)) {
            EXPECT_TRUE(chain.contains(top->findChild<QListWidget*>(QStringLiteral("organizationList"))));
        }
        if (top == window && window->findChild<DeviceDetailsPane*>()->isVisible()) {
            EXPECT_TRUE(chain.contains(window->findChild<DeviceDetailsPane*>()->serialLabel()));
        }
        for (QLineEdit* field : top->findChildren<QLineEdit*>()) {
            if (QToolButton* clear = clearButtonOf(field); clear && field->isVisible()) {
                EXPECT_EQ(chain.indexOf(clear), chain.indexOf(field) + 1) << describe(field).toStdString();
            }
        }
        for (QWidget* stop : chain) {
            SCOPED_TRACE(describe(stop).toStdString());
            EXPECT_FALSE(QAccessible::queryAccessibleInterface(stop)->text(QAccessible::Name).trimmed().isEmpty());
            stop->setFocus(Qt::TabFocusReason);
            processEvents();
            EXPECT_EQ(QApplication::focusWidget(), stop);
            // Tab selects a field's text, but an empty field has none to select.
            if (auto* field = qobject_cast<QLineEdit*>(stop))
                field->deselect();
            const QImage focused = stop->grab().toImage();
            stop->clearFocus();
            processEvents();
            const QRect mark = changedArea(focused, stop->grab().toImage());
            const int caret = 2 * int(std::ceil(stop->devicePixelRatioF()));
            EXPECT_TRUE(mark.width() > caret && mark.height() > caret)
                << "shows no focus beyond a caret: changed " << mark.width() << "x" << mark.height();
        }
        if (top != window)
            closeScreen(screen, top);
    }
    QGuiApplication::styleHints()->setCursorFlashTime(flashTime);
}

// Every search field clears from the keyboard, as desktop search fields do: Escape in a field with text clears
// it and the screen searches for nothing, the field keeping the keyboard and the sheet staying; Escape in an
// empty field does what it does elsewhere (nothing in the main window, closes a sheet). A field's clear button
// is the stop after it while there is text; Return and Space on it clear the field and hand the keyboard
// back to it.
TEST_F(AccessibilityTest, SearchFieldsClearFromTheKeyboard) {
    openWindow();
    struct Field {
        QPointer<QWidget> top;
        QLineEdit* field;
        std::function<QString()> searched; // what the screen searches for now
    };
    const struct {
        const char* name;
        std::function<Field()> open;
        bool escapeCloses;
        bool clearButton;
    } cases[] = {
        {"dashboard",
         [&] {
             DashboardView* view = window->dashboard()->view();
             return Field{window.data(), window->dashboard()->findChild<QLineEdit*>(QStringLiteral("searchField")),
                          [view] { return view->searchText(); }};
         },
         false, true},
        {"search sheet",
         [&] {
             GlobalSearchSheet* sheet = window->openGlobalSearchSheet();
             return Field{sheet, sheet->searchField(), [sheet] { return sheet->state()->query(); }};
         },
         true, false},
        {"diagnostics",
         [&] {
             window->diagnosticsAction()->trigger();
             auto* sheet = static_cast<SyncDiagnosticsSheet*>(visibleChild(window, "SyncDiagnosticsSheet"));
             return Field{sheet, sheet->searchField(), [sheet] { return sheet->session().filters().searchText; }};
         },
         true, true},
    };
    const auto ways = {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Space};
    for (const auto& c : cases) {
        for (const Qt::Key way : ways) {
            const bool onButton = way != Qt::Key_Escape;
            if (onButton && !c.clearButton)
                continue;
            SCOPED_TRACE(std::string(c.name) + (onButton ? " clear button, key " : " field, key ") +
                         QKeySequence(way).toString().toStdString());
            Field shown = c.open();
            // One run per case: a failed step ends its case only, and the screen goes all the same.
            const auto run = [&] {
                ASSERT_TRUE(shown.top && shown.field);
                processEvents();
                QApplication::setActiveWindow(shown.top->window());
                shown.field->clear();
                shown.field->setFocus(Qt::TabFocusReason);
                QTest::keyClicks(shown.field, QStringLiteral("C02ACC10"));
                processEvents();
                ASSERT_EQ(shown.searched(), QStringLiteral("C02ACC10"));
                QWidget* target = shown.field;
                if (onButton) {
                    QTest::keyClick(shown.field, Qt::Key_Tab);
                    target = QApplication::focusWidget();
                    ASSERT_EQ(target, clearButtonOf(shown.field)) << "the clear button is not the stop after the field";
                }
                QTest::keyClick(target, way);
                processEvents();
                ASSERT_TRUE(shown.top && shown.top->isVisible()) << "the screen closed";
                EXPECT_EQ(shown.field->text(), QString());
                EXPECT_EQ(shown.searched(), QString());
                EXPECT_EQ(QApplication::focusWidget(), shown.field);
                // Once empty, the field does with Escape what it always did.
                QTest::keyClick(shown.field, Qt::Key_Escape);
                processEvents();
                EXPECT_EQ(shown.top && shown.top->isVisible(), !c.escapeCloses);
            };
            run();
            if (shown.top && shown.top != window)
                delete shown.top.data();
            processEvents();
        }
    }
}

// The bulk sheet's Action segments switch the whole sheet when an assistive tool toggles or presses them.
TEST_F(AccessibilityTest, BulkSheetSwitchesThroughTheAccessibleAction) {
    openWindow();
    window->dashboard()->findChild<QAction*>(QStringLiteral("bulkAssignAction"))->trigger();
    processEvents();
    BulkAssignSheet* sheet = window->dashboard()->findChild<BulkAssignSheet*>();
    ASSERT_TRUE(sheet && sheet->isVisible());
    sheet->serialEditor()->setPlainText(QStringLiteral("C02ACC1001\nC02ACC1002"));
    struct Step {
        int segment;
        QString action;
        BulkOperation operation;
        const char* primary;
    };
    const Step steps[] = {
        {1, QAccessibleActionInterface::toggleAction(), BulkOperation::Unassign, "Unassign Devices"},
        {0, QAccessibleActionInterface::toggleAction(), BulkOperation::Assign, "Assign Devices"},
        {1, QAccessibleActionInterface::toggleAction(), BulkOperation::Unassign, "Unassign Devices"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.primary);
        QAccessibleInterface* segment = QAccessible::queryAccessibleInterface(sheet->segment(step.segment));
        ASSERT_TRUE(segment && segment->actionInterface());
        ASSERT_TRUE(segment->actionInterface()->actionNames().contains(step.action));
        segment->actionInterface()->doAction(step.action);
        processEvents();
        EXPECT_EQ(sheet->model()->operation(), step.operation);
        EXPECT_EQ(sheet->primaryButton()->text(), QString::fromLatin1(step.primary));
        const bool unassign = step.operation == BulkOperation::Unassign;
        EXPECT_EQ(sheet->serverPicker()->isVisible(), !unassign);
        EXPECT_EQ(sheet->unassignWarning()->isVisible(), unassign);
        // Unassigning needs no server; assigning waits for one.
        EXPECT_EQ(sheet->primaryButton()->isEnabled(), unassign);
    }
}

// At the default window size the sidebar's status row keeps the run's status in view, behind a schedule
// long enough to need both lines; the alerts give their sentences room.
TEST_F(AccessibilityTest, StatusRowKeepsTheStatusAndAlertsHaveRoom) {
    AutoRefreshSettings autoRefresh(settings);
    autoRefresh.setCadence(AutoRefreshCadence::Every15m);
    autoRefresh.setDigestEnabled(true);
    autoRefresh.setQuietHoursEnabled(true);
    openWindow();
    auto* row = window->findChild<QLabel*>(QStringLiteral("refreshStatusText"));
    ASSERT_TRUE(row);
    const struct {
        QString status;
        const char* screenshot;
    } cases[] = {
        {QStringLiteral("Running 2/2: Bravo Retail"), "a11y-status-row-running"},
        {QStringLiteral("Refreshed 1 of 2 organization indexes. Failed: 1 (Bravo Retail)."), "a11y-status-row-outcome"},
        {QStringLiteral("Notifications disabled (permission denied)"), "a11y-status-row-notifications-denied"},
    };
    int hour = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        window->mutableState().autoRefresh.lastStatusText = c.status;
        autoRefresh.setQuietStartHour(++hour); // a setting change redraws the row
        processEvents();
        QString shown = row->text();
        EXPECT_LE(shown.count(QLatin1Char('\n')), 1);
        EXPECT_TRUE(shown.replace(QLatin1Char('\n'), QLatin1Char(' ')).contains(c.status)) << row->text().toStdString();
        saveScreenshot(window, QString::fromLatin1(c.screenshot));
    }

    const struct {
        const char* title;
        std::function<QMessageBox*()> open;
        const char* screenshot;
    } alerts[] = {
        {"Sync Error",
         [&] {
             window->dashboard()->view()->reportError(
                 QStringLiteral("Failed to load devices: API Error: The service is unavailable. Try again later."));
             return visibleMessageBox(window->dashboard(), QStringLiteral("Sync Error"));
         },
         "a11y-alert-sync-error"},
        {"Reset All Counters?",
         [&]() -> QMessageBox* {
             window->diagnosticsAction()->trigger();
             processEvents();
             auto* sheet = window->findChild<SyncDiagnosticsSheet*>();
             sheet->headerButton(QStringLiteral("Reset All Counters"))->click();
             return visibleMessageBox(sheet, QStringLiteral("Reset All Counters?"));
         },
         "a11y-alert-reset-counters"},
    };
    for (const auto& a : alerts) {
        SCOPED_TRACE(a.title);
        QMessageBox* box = a.open();
        ASSERT_TRUE(box);
        processEvents();
        auto* message = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_TRUE(message);
        // A sentence or two in at most two lines, each as high as one line measured the same way (in some
        // fonts, CJK ones among them, a laid-out line is a pixel higher than the font's line spacing).
        const auto wrappedHeight = [&](const QString& text) {
            return message->fontMetrics()
                .boundingRect(QRect(0, 0, message->contentsRect().width(), 1000), Qt::TextWordWrap, text)
                .height();
        };
        EXPECT_LE(wrappedHeight(message->text()), 2 * wrappedHeight(QStringLiteral("x"))) << message->width();
        saveScreenshot(box, QString::fromLatin1(a.screenshot));
        box->close();
        processEvents();
    }
}

// A search result reads out what its row shows, and its "Open" works from the keyboard (Return on the
// current row) and from an assistive tool (the row's press action).
TEST_F(AccessibilityTest, SearchRowsReadTheirTextsAndOpenWithoutTheMouse) {
    openWindow();
    const struct {
        const char* how;
        std::function<void(SearchResultListView*)> open;
    } ways[] = {
        {"Return on the current row",
         [](SearchResultListView* list) {
             list->setFocus(Qt::TabFocusReason); // the first row becomes current
             QTest::keyClick(list, Qt::Key_Down);
             QTest::keyClick(list, Qt::Key_Return);
         }},
        {"press action",
         [](SearchResultListView* list) {
             QAccessibleInterface* row = QAccessible::queryAccessibleInterface(list)->child(1);
             ASSERT_TRUE(row && row->actionInterface());
             EXPECT_EQ(row->actionInterface()->localizedActionName(QAccessibleActionInterface::pressAction()),
                       QStringLiteral("Open"));
             row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        QPointer<GlobalSearchSheet> sheet = window->openGlobalSearchSheet();
        sheet->modeButton(SearchMode::Indexed)->click();
        sheet->searchField()->setText(QStringLiteral("C02ACC100"));
        processEvents();
        SearchResultListView* list = sheet->indexedList();
        ASSERT_GE(list->resultModel()->rowCount(), 2);
        const SearchResultRow expected = list->resultModel()->rows().at(1);
        QAccessibleInterface* row = QAccessible::queryAccessibleInterface(list)->child(1);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->role(), QAccessible::ListItem);
        // A row is a child of its own list only, though the other list of the sheet reads the same way.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(list)->indexOfChild(row), 1);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(sheet->liveList())->indexOfChild(row), -1);
        const QString name = row->text(QAccessible::Name);
        for (const QString& part : {expected.serialNumber, expected.caption, expected.footer})
            EXPECT_TRUE(name.contains(part)) << name.toStdString() << " lacks " << part.toStdString();
        way.open(list);
        processEvents();
        EXPECT_TRUE(!sheet || !sheet->isVisible());
        EXPECT_EQ(window->state().focusSerial, std::optional<QString>(expected.serialNumber));
        delete sheet.data();
        // Opening a result of the shown organization syncs it again; that sync ends before the next step.
        ASSERT_TRUE(waitUntil([&] { return !window->dashboard()->view()->isLoading(); }));
        processEvents();
    }
}

// The inspector's values are read with their fields, and a keyboard reaches them to select and copy one.
TEST_F(AccessibilityTest, InspectorValuesAreNamedAndCopiedFromTheKeyboard) {
    openWindow();
    auto* table = window->findChild<QTableView*>(QStringLiteral("deviceTable"));
    table->selectRow(0);
    const QString serial = table->model()->index(0, int(DeviceColumn::Serial)).data().toString();
    auto* pane = window->findChild<DeviceDetailsPane*>();
    ASSERT_TRUE(pane);
    ASSERT_TRUE(waitUntil([&] { return pane->isVisible() && pane->serialLabel()->text() == serial; }));
    processEvents();
    QApplication::setActiveWindow(window);
    const QList<QWidget*> chain = tabChain(window);
    const QStringList fields = {"Act. Lock", "Warranty", "Assigned", "DMS",        "Status",   "Storage",
                                "Color",     "Source",   "Order #",  "Order Date", "Part #",   "Prod Type",
                                "IMEI",      "EID",      "WiFi MAC", "Ethernet",   "Bluetooth"};
    QList<std::pair<QString, QLabel*>> values;
    for (const QString& field : fields)
        values.append({field, pane->valueLabel(field)});
    values.append({QStringLiteral("Serial Number"), pane->serialLabel()});
    for (const auto& [field, label] : values) {
        SCOPED_TRACE(field.toStdString());
        ASSERT_TRUE(label);
        const QString shown = static_cast<ElidedLabel*>(label)->fullText();
        EXPECT_EQ(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), field + ": " + shown);
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByKeyboard);
        EXPECT_TRUE(chain.contains(label)) << "not on the Tab chain";
    }

    // Tab to the serial, select it all and copy it.
    QWidget* serialLabel = pane->serialLabel();
    window->findChild<QWidget*>(QStringLiteral("deviceTable"))->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 200 && QApplication::focusWidget() != serialLabel; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), serialLabel);
    QGuiApplication::clipboard()->clear();
    QTest::keySequence(serialLabel, QKeySequence::SelectAll);
    QTest::keySequence(serialLabel, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), serial);
    saveScreenshot(window, QStringLiteral("a11y-inspector-serial-selected"));
}

// The entries the "Auto Refresh" menu marks are checked for assistive tools too, in every submenu.
TEST_F(AccessibilityTest, AutoRefreshMenuEntriesAreCheckedAsMarked) {
    AutoRefreshSettings autoRefresh(settings);
    autoRefresh.setCadence(AutoRefreshCadence::Every15m);
    const QList<Item> organizations = {orgA, orgB};
    autoRefresh.setScheduledOrganizationIDs({orgB.id}, AutoRefreshSettings::idsOf(organizations));
    autoRefresh.setGuardrailProfile(TenantGuardrailProfile::Conservative, orgA.id, organizations);
    autoRefresh.setCadenceOverride(OrganizationCadenceOverride::Every5m, orgB.id, organizations);
    openWindow();
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(window->autoRefreshButton());
    ASSERT_TRUE(button && button->actionInterface());
    button->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    processEvents();
    QMenu* menu = window->autoRefreshMenu();
    ASSERT_TRUE(menu->isVisible());
    const auto submenu = [](QMenu* parent, const QString& title) -> QMenu* {
        for (QAction* a : parent->actions())
            if (a->menu() && a->text() == title)
                return a->menu();
        return nullptr;
    };
    // The entries an assistive tool reads as checked; every entry of a choice is checkable.
    const auto checkedEntries = [](QMenu* m) {
        QStringList checked;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(m);
        for (int i = 0; iface && i < iface->childCount(); ++i) {
            QAccessibleInterface* item = iface->child(i);
            const QString name = item->text(QAccessible::Name);
            if (item->role() == QAccessible::Separator || name.startsWith(QLatin1String("Select ")))
                continue;
            EXPECT_TRUE(item->state().checkable) << name.toStdString();
            if (item->state().checked)
                checked << name;
        }
        return checked;
    };
    const QString a = orgA.name, b = orgB.name;
    const struct {
        QStringList path;
        QStringList checked;
    } cases[] = {
        {{"Cadence"}, {"Every 15 min"}},
        {{"Scheduled Organizations"}, {b}},
        {{"Organization Cadence Overrides", a}, {}},
        {{"Organization Cadence Overrides", b}, {"Every 5 min"}},
        {{"Tenant Guardrail Profiles", a}, {"Conservative"}},
        {{"Tenant Guardrail Profiles", b}, {label(autoRefresh.guardrailProfile(orgB))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.join(" > ").toStdString());
        QMenu* m = menu;
        for (const QString& title : c.path)
            m = m ? submenu(m, title) : nullptr;
        ASSERT_TRUE(m);
        EXPECT_EQ(checkedEntries(m), c.checked);
    }
    menu->close();
    processEvents();
}

// The search sheet's mode follows its checked segment when an assistive tool toggles it.
TEST_F(AccessibilityTest, SearchModeFollowsTheAccessibleToggle) {
    openWindow();
    QPointer<GlobalSearchSheet> sheet = window->openGlobalSearchSheet();
    ASSERT_TRUE(sheet);
    processEvents();
    for (SearchMode mode : {SearchMode::Indexed, SearchMode::Live, SearchMode::Indexed}) {
        SCOPED_TRACE(searchModeRawValue(mode).toStdString());
        QAccessibleInterface* segment = QAccessible::queryAccessibleInterface(sheet->modeButton(mode));
        ASSERT_TRUE(segment && segment->actionInterface());
        ASSERT_TRUE(segment->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        segment->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        processEvents();
        EXPECT_TRUE(sheet->modeButton(mode)->isChecked());
        EXPECT_EQ(sheet->state()->searchMode(), mode);
        EXPECT_EQ(sheet->liveSearchButton()->isVisible(), mode == SearchMode::Live);
    }
    delete sheet.data();
}

// What an assistive tool meets without tabbing to it has words too: server rows, progress bars, the guide's
// text and the edit sheet's key hint.
TEST_F(AccessibilityTest, RowsBarsAndHintsHaveWords) {
    openWindow();
    DashboardWidget* dashboard = window->dashboard();
    const auto accessible = [](QWidget* w) { return QAccessible::queryAccessibleInterface(w); };
    const auto name = [&](QWidget* w) { return w ? accessible(w)->text(QAccessible::Name) : QStringLiteral("(none)"); };

    auto* servers = dashboard->findChild<QListWidget*>(QStringLiteral("serversList"));
    ASSERT_TRUE(servers);
    QStringList rows;
    for (int i = 0; i < accessible(servers)->childCount(); ++i)
        if (QAccessibleInterface* row = accessible(servers)->child(i); row && row->role() == QAccessible::ListItem)
            rows << row->text(QAccessible::Name);
    // Servers in the peer's order, each with its count (15 devices each).
    EXPECT_EQ(rows, QStringList({"Main MDM, 15 Devices Assigned", "Lab MDM, 15 Devices Assigned"}));

    EXPECT_EQ(name(dashboard->findChild<QWidget*>(QStringLiteral("loadingProgress"))), "Loading");
    dashboard->view()->progress().setGenerating(true);
    processEvents();
    EXPECT_EQ(name(dashboard->findChild<QWidget*>(QStringLiteral("fetchProgress"))), "Fetching Data...");
    dashboard->view()->progress().setGenerating(false);
    processEvents();

    UserGuideWindow guide(QStringLiteral("# Guide\n\nText."));
    EXPECT_EQ(name(guide.browser()), "User Guide");

    QPointer<OrganizationSheet> edit = window->openEditSheet(orgA);
    ASSERT_TRUE(edit);
    EXPECT_EQ(accessible(edit->privateKeyEditor())->text(QAccessible::Description), "Leave blank to keep existing key");
    delete edit.data();
}

} // namespace

#include "AccessibilityTest.moc"
