/*
 * Rebuilds the whole menu from the current settings on each call, and every choice writes straight
 * back through the same settings object. The marks show the settings as they were when the menu
 * was filled, so the caller has to fill it again before it is next opened. The handlers keep their
 * own copies of the host's pointers and list function, not the host, which may therefore be a
 * local of the caller; what those pointers refer to has to outlive the actions. The
 * per-organization handlers ask for the list again when clicked.
 */
#include "ui/main/AutoRefreshMenu.h"

#include "ui/PlainText.h"
#include "ui/Symbols.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

namespace {
// Pads to two digits so the hours line up: 7 gives "07:00" and 23 gives "23:00".
QString hourText(int hour) {
    return QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0'));
}

QIcon checkIcon(bool on) {
    return Symbols::icon(on ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"));
}

// The mark is the entry's checked state too, so assistive tools read what the icon shows.
void markChecked(QAction* action, bool on) {
    // A click flips the checked state by itself, but the icon stays as it was until the menu is
    // filled again.
    action->setCheckable(true);
    action->setChecked(on);
}
} // namespace

void populateAutoRefreshMenu(QMenu* menu, const AutoRefreshMenuHost& host) {
    // The same menu is refilled each time, so without this the entries would pile up.
    menu->clear();
    AutoRefreshSettings* ar = host.settings;
    QObject* receiver = host.receiver;
    NextRunMap* nextRun = host.nextRunByOrgID;
    // A copy of the function, since the handlers below run long after the host is gone.
    const auto organizations = host.organizations;
    const QList<Item> items = organizations();
    const QList<QUuid> ids = AutoRefreshSettings::idsOf(items);

    QMenu* cadence = menu->addMenu(QStringLiteral("Cadence"));
    // An action group is exclusive by default: choosing one cadence unchecks the one before.
    auto* cadenceGroup = new QActionGroup(cadence);
    const AutoRefreshCadence current = ar->cadence();
    for (AutoRefreshCadence c : allAutoRefreshCadences()) {
        QAction* a = cadence->addAction(label(c), receiver, [ar, c] { ar->setCadence(c); });
        a->setCheckable(true);
        // Setting the mark writes nothing back, because the handler is tied to the trigger and not
        // to the checked state.
        a->setChecked(c == current);
        cadenceGroup->addAction(a);
    }

    QAction* notify = menu->addAction(QStringLiteral("Notify On Completion"));
    notify->setCheckable(true);
    // Set before the connection below is made: toggled is also emitted by setChecked, so the other
    // order would write the setting while the menu is being filled.
    notify->setChecked(ar->notificationsEnabled());
    QObject::connect(notify, &QAction::toggled, receiver, [ar](bool on) { ar->setNotificationsEnabled(on); });
    QAction* digest = menu->addAction(QStringLiteral("Digest Notifications"));
    digest->setCheckable(true);
    digest->setChecked(ar->digestEnabled());
    digest->setEnabled(ar->notificationsEnabled());
    QObject::connect(digest, &QAction::toggled, receiver, [ar](bool on) { ar->setDigestEnabled(on); });

    QMenu* quiet = menu->addMenu(QStringLiteral("Quiet Hours"));
    QAction* quietOn = quiet->addAction(QStringLiteral("Enable Quiet Hours"));
    quietOn->setCheckable(true);
    quietOn->setChecked(ar->quietHoursEnabled());
    QObject::connect(quietOn, &QAction::toggled, receiver, [ar](bool on) { ar->setQuietHoursEnabled(on); });
    // Builds the start and end pickers alike; the setter comes in as a member pointer and is
    // copied into each handler, as this lambda's own references end with the function.
    const auto hourPicker = [&](const QString& title, qint64 currentHour, void (AutoRefreshSettings::*set)(qint64)) {
        QMenu* picker = quiet->addMenu(title);
        auto* group = new QActionGroup(picker);
        for (int h = 0; h < 24; ++h) {
            QAction* a = picker->addAction(hourText(h), receiver, [ar, set, h] { (ar->*set)(h); });
            a->setCheckable(true);
            // A stored hour outside 0 to 23 leaves the whole picker unmarked.
            a->setChecked(h == currentHour);
            group->addAction(a);
        }
    };
    hourPicker(QStringLiteral("Start Hour"), ar->quietStartHour(), &AutoRefreshSettings::setQuietStartHour);
    hourPicker(QStringLiteral("End Hour"), ar->quietEndHour(), &AutoRefreshSettings::setQuietEndHour);

    QMenu* scheduled = menu->addMenu(QStringLiteral("Scheduled Organizations"));
    QMenu* overrides = menu->addMenu(QStringLiteral("Organization Cadence Overrides"));
    QMenu* profiles = menu->addMenu(QStringLiteral("Tenant Guardrail Profiles"));
    if (items.isEmpty()) {
        for (QMenu* m : {scheduled, overrides, profiles})
            m->addAction(QStringLiteral("No organizations"))->setEnabled(false);
    } else {
        const QSet<QUuid> selected = ar->scheduledOrganizationIDs(ids);
        scheduled->addAction(QStringLiteral("Select All"), receiver, [ar, organizations, nextRun] {
            // Asked for at the click, so an organization added or removed since the menu was
            // filled is counted correctly.
            const QList<QUuid> all = AutoRefreshSettings::idsOf(organizations());
            ar->setScheduledOrganizationIDs(QSet<QUuid>(all.begin(), all.end()), all, nextRun);
        });
        scheduled->addAction(QStringLiteral("Select None"), receiver, [ar, organizations, nextRun] {
            ar->setScheduledOrganizationIDs({}, AutoRefreshSettings::idsOf(organizations()), nextRun);
        });
        scheduled->addSeparator();
        const auto overrideMap = ar->cadenceOverridesByOrganization();
        for (const Item& item : items) {
            const QUuid id = item.id;
            // Qt reads an ampersand in a menu text as the mark of a shortcut letter, so a name is
            // escaped before it becomes a title.
            const QString name = escapeMnemonic(item.name);
            QAction* chosen = scheduled->addAction(
                checkIcon(selected.contains(id)), name, receiver, [ar, organizations, nextRun, id] {
                    const QList<QUuid> all = AutoRefreshSettings::idsOf(organizations());
                    QSet<QUuid> set = ar->scheduledOrganizationIDs(all);
                    // Flips one organization: remove returns false when the id was not in the set,
                    // and only then is it inserted. With A and B scheduled, a click on B leaves A,
                    // and a second click brings B back.
                    if (!set.remove(id))
                        set.insert(id);
                    ar->setScheduledOrganizationIDs(set, all, nextRun);
                });
            markChecked(chosen, selected.contains(id));

            QMenu* perOrg = overrides->addMenu(name);
            const auto entry = overrideMap.constFind(id);
            for (OrganizationCadenceOverride o : allCadenceOverrides()) {
                // An organization without an entry in the map gets no mark at all.
                const bool on = entry != overrideMap.constEnd() && *entry == o;
                markChecked(perOrg->addAction(checkIcon(on), label(o), receiver,
                                              [ar, organizations, nextRun, o, id] {
                                                  ar->setCadenceOverride(o, id, organizations(), nextRun);
                                              }),
                            on);
            }

            QMenu* perProfile = profiles->addMenu(name);
            const TenantGuardrailProfile profile = ar->guardrailProfile(item);
            for (TenantGuardrailProfile p : allGuardrailProfiles())
                markChecked(perProfile->addAction(
                                checkIcon(p == profile), label(p), receiver,
                                [ar, organizations, p, id] { ar->setGuardrailProfile(p, id, organizations()); }),
                            p == profile);
        }
    }

    if (!ar->scheduledOrganizations(items).isEmpty()) {
        menu->addSeparator();
        QAction* runNow = menu->addAction(QStringLiteral("Run Auto Refresh Now"), receiver, host.runAutoRefreshNow);
        runNow->setObjectName(QStringLiteral("runAutoRefreshNowAction"));
    }
}
