#include "refresh/AutoRefreshSettings.h"
#include "store/Settings.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

Item org(const char* uuid, OrgType type = OrgType::Business, const char* name = "Org") {
    Item it;
    it.id = QUuid::fromString(QLatin1String(uuid));
    it.name = QString::fromLatin1(name);
    it.type = type;
    return it;
}

// Fixed ids whose upper-case order (A < B < C) differs from their order in the list below.
const char* const kA = "0a000000-0000-4000-8000-00000000000a";
const char* const kB = "0b000000-0000-4000-8000-00000000000b";
const char* const kC = "0c000000-0000-4000-8000-00000000000c";
const char* const kGone = "0d000000-0000-4000-8000-00000000000d";

QUuid id(const char* text) {
    return QUuid::fromString(QLatin1String(text));
}
QString upper(const char* text) {
    return QString::fromLatin1(text).toUpper();
}

class AutoRefreshSettingsTest : public ::testing::Test {
protected:
    QString file = QDir(makeScratchFolder()).filePath("settings.conf");
    Settings settings{file};
    AutoRefreshSettings ar{settings};
    // Store order on purpose not sorted: C, A, B (C is a School).
    QList<Item> items{org(kC, OrgType::School, "Charlie"), org(kA, OrgType::Business, "Alpha"),
                      org(kB, OrgType::Business, "Bravo")};
    QList<QUuid> ids = AutoRefreshSettings::idsOf(items);
};

TEST_F(AutoRefreshSettingsTest, DefaultsAndKeys) {
    EXPECT_EQ(ar.cadence(), AutoRefreshCadence::Off);
    EXPECT_FALSE(ar.notificationsEnabled());
    EXPECT_FALSE(ar.digestEnabled());
    EXPECT_FALSE(ar.quietHoursEnabled());
    EXPECT_EQ(ar.quietStartHour(), 22);
    EXPECT_EQ(ar.quietEndHour(), 7);
    EXPECT_EQ(ar.autoRefreshTaskKey(), "off|||");
    EXPECT_EQ(ar.scheduledOrganizationIDs(ids).size(), 3);
    EXPECT_TRUE(ar.scheduledOrganizations(items).isEmpty()); // cadence off

    ar.setCadence(AutoRefreshCadence::Every15m);
    ar.setNotificationsEnabled(true);
    ar.setQuietStartHour(23);
    EXPECT_EQ(settings.stringValue("pelloran.auto_refresh_cadence"), "every15m");
    EXPECT_EQ(settings.boolValue("pelloran.auto_refresh_notifications_enabled"), true);
    EXPECT_EQ(settings.intValue("pelloran.auto_refresh_quiet_start_hour"), 23);
    EXPECT_EQ(ar.autoRefreshTaskKey(), "every15m|||");
}

TEST_F(AutoRefreshSettingsTest, UnknownCadenceCountsAsOffButStaysInTheTaskKey) {
    settings.setValue("pelloran.auto_refresh_cadence", "every10m");
    EXPECT_EQ(ar.cadence(), AutoRefreshCadence::Off);
    EXPECT_EQ(ar.autoRefreshTaskKey(), "every10m|||");
    // Only an organization with its own concrete cadence is scheduled.
    ar.setCadenceOverride(OrganizationCadenceOverride::Every5m, id(kB), items);
    ASSERT_EQ(ar.scheduledOrganizations(items).size(), 1);
    EXPECT_EQ(ar.scheduledOrganizations(items).first().id, id(kB));
    EXPECT_EQ(ar.refreshInterval(items[2], items), 300);
    EXPECT_EQ(ar.refreshInterval(items[1], items), std::nullopt);
}

TEST_F(AutoRefreshSettingsTest, DecodingScheduledOrganizations) {
    const QSet<QUuid> all(ids.begin(), ids.end());
    const struct {
        QString stored;
        QSet<QUuid> expected;
    } cases[] = {
        {"", all},
        {"[]", {}},
        {"not json", all},
        {R"({"a":1})", all},                             // not an array
        {R"(["nope"])", all},                            // element that is no UUID
        {R"([1])", all},                                 // element that is no string
        {QString(R"(["%1", 7])").arg(kA), all},          // one bad element spoils the list
        {QString(R"(["{%1}"])").arg(kA), all},           // braces are no UUID text
        {QString(R"(["%1"])").arg(kA), {id(kA)}},        // lower case
        {QString(R"(["%1"])").arg(upper(kB)), {id(kB)}}, // upper case
        {QString(R"(["%1"])").arg(kGone), {}},           // deleted organization only
        {QString(R"(["%1","%2"])").arg(kGone, kC), {id(kC)}},
    };
    for (const auto& c : cases) {
        settings.setValue("pelloran.auto_refresh_org_ids", c.stored);
        EXPECT_EQ(ar.scheduledOrganizationIDs(ids), c.expected) << c.stored.toStdString();
    }
}

TEST_F(AutoRefreshSettingsTest, DecodingPerOrganizationMaps) {
    using O = OrganizationCadenceOverride;
    const struct {
        QString stored;
        QHash<QUuid, O> expected;
    } cases[] = {
        {"", {}},
        {"[]", {}},
        {"garbage", {}},
        {QString(R"({"%1":"every5m"})").arg(kA), {{id(kA), O::Every5m}}},
        {QString(R"({"%1":"inherit"})").arg(upper(kA)), {{id(kA), O::Inherit}}},
        // A value that is not a string spoils the whole object.
        {QString(R"({"%1":"off","%2":5})").arg(kA, kB), {}},
        {QString(R"({"%1":"off","%2":null})").arg(kA, kB), {}},
        // Bad keys, unknown and wrongly cased values are skipped one by one; deleted ids are kept.
        {QString(R"({"nope":"off","%1":"every10m","%2":"Off","%3":"every60m","%4":"off"})").arg(kA, kB, kC, kGone),
         {{id(kC), O::Every60m}, {id(kGone), O::Off}}},
    };
    for (const auto& c : cases) {
        settings.setValue("pelloran.auto_refresh_org_cadence_overrides", c.stored);
        EXPECT_EQ(ar.cadenceOverridesByOrganization(), c.expected) << c.stored.toStdString();
    }
    settings.setValue("pelloran.auto_refresh_org_guardrail_profiles",
                      QString(R"({"%1":"aggressive","%2":"standard ","%3":"conservative"})").arg(kA, kB, kC));
    const QHash<QUuid, TenantGuardrailProfile> profiles{{id(kA), TenantGuardrailProfile::Aggressive},
                                                        {id(kC), TenantGuardrailProfile::Conservative}};
    EXPECT_EQ(ar.guardrailProfilesByOrganization(), profiles);
}

TEST_F(AutoRefreshSettingsTest, WritingScheduledOrganizations) {
    NextRunMap nextRun{{id(kA), QDateTime::fromSecsSinceEpoch(1)},
                       {id(kB), QDateTime::fromSecsSinceEpoch(2)},
                       {id(kC), QDateTime::fromSecsSinceEpoch(3)}};

    // Every organization (deleted ids given along are ignored) is stored as the empty text; next runs stay.
    settings.setValue("pelloran.auto_refresh_org_ids", "[]");
    ar.setScheduledOrganizationIDs({id(kA), id(kB), id(kC), id(kGone)}, ids, &nextRun);
    EXPECT_EQ(ar.orgIDsRaw(), "");
    EXPECT_EQ(nextRun.size(), 3);

    // A subset: canonical upper-case texts in ascending order, compact; other next runs go.
    ar.setScheduledOrganizationIDs({id(kC), id(kA), id(kGone)}, ids, &nextRun);
    EXPECT_EQ(ar.orgIDsRaw(), QString(R"(["%1","%2"])").arg(upper(kA), upper(kC)));
    EXPECT_EQ(QSet<QUuid>(nextRun.keyBegin(), nextRun.keyEnd()), (QSet<QUuid>{id(kA), id(kC)}));

    ar.setScheduledOrganizationIDs({}, ids, &nextRun);
    EXPECT_EQ(ar.orgIDsRaw(), "[]");
    EXPECT_TRUE(nextRun.isEmpty());
    EXPECT_TRUE(ar.scheduledOrganizationIDs(ids).isEmpty());

    // With no organizations at all, "all" is the empty set.
    ar.setScheduledOrganizationIDs({}, {}, nullptr);
    EXPECT_EQ(ar.orgIDsRaw(), "");
}

TEST_F(AutoRefreshSettingsTest, WritingPerOrganizationMaps) {
    using O = OrganizationCadenceOverride;
    ar.saveCadenceOverrides({{id(kA), O::Every30m}, {id(kGone), O::Off}, {id(kB), O::Inherit}}, ids);
    const QString stored = ar.cadenceOverridesRaw();
    EXPECT_FALSE(stored.contains(' '));
    EXPECT_TRUE(stored.contains(QString(R"("%1":"every30m")").arg(upper(kA)))) << stored.toStdString();
    EXPECT_TRUE(stored.contains(QString(R"("%1":"inherit")").arg(upper(kB))));
    EXPECT_FALSE(stored.contains(upper(kGone)));

    // Lower-case keys are read and written back upper-case.
    settings.setValue("pelloran.auto_refresh_org_cadence_overrides", QString(R"({"%1":"off"})").arg(kC));
    ar.setCadenceOverride(O::Every5m, id(kA), items);
    EXPECT_EQ(ar.cadenceOverridesRaw(), QString(R"({"%1":"every5m","%2":"off"})").arg(upper(kA), upper(kC)));

    // Inherit removes the entry; removing the last one stores the empty text. The next run is cleared.
    NextRunMap nextRun{{id(kA), QDateTime::fromSecsSinceEpoch(1)}, {id(kB), QDateTime::fromSecsSinceEpoch(2)}};
    ar.setCadenceOverride(O::Inherit, id(kC), items, &nextRun);
    ar.setCadenceOverride(O::Inherit, id(kA), items, &nextRun);
    EXPECT_EQ(ar.cadenceOverridesRaw(), "");
    EXPECT_FALSE(nextRun.contains(id(kA)));
    EXPECT_TRUE(nextRun.contains(id(kB)));
}

TEST_F(AutoRefreshSettingsTest, GuardrailProfilesDropTheDefaultOfTheOrganizationType) {
    using P = TenantGuardrailProfile;
    const Item& school = items[0];
    const Item& business = items[1];
    EXPECT_EQ(ar.guardrailProfile(school), P::Conservative);
    EXPECT_EQ(ar.guardrailProfile(business), P::Standard);

    ar.setGuardrailProfile(P::Standard, business.id, items); // its default: nothing stored
    EXPECT_EQ(ar.guardrailProfilesRaw(), "");
    ar.setGuardrailProfile(P::Standard, school.id, items); // not its default: stored
    EXPECT_EQ(ar.guardrailProfilesRaw(), QString(R"({"%1":"standard"})").arg(upper(kC)));
    ar.setGuardrailProfile(P::Aggressive, business.id, items);
    ar.setCadence(AutoRefreshCadence::Every15m);
    EXPECT_EQ(ar.guardrailSummary(items), "Guardrails C:0 S:2 A:1");
    ar.setGuardrailProfile(P::Conservative, school.id, items); // back to its default: removed
    EXPECT_EQ(ar.guardrailProfilesRaw(), QString(R"({"%1":"aggressive"})").arg(upper(kA)));
    EXPECT_EQ(ar.guardrailSummary(items), "Guardrails C:1 S:1 A:1");
    // A profile for an organization that does not exist is not written.
    ar.setGuardrailProfile(P::Aggressive, id(kGone), items);
    EXPECT_FALSE(ar.guardrailProfilesRaw().contains(upper(kGone)));
}

TEST_F(AutoRefreshSettingsTest, ReconcileMovesTheSelectionAndDropsGoneOrganizations) {
    const QList<QUuid> remaining{id(kC), id(kB)};
    const struct {
        std::optional<QUuid> selected;
        QList<QUuid> ids;
        std::optional<QUuid> expected;
    } selections[] = {
        {std::nullopt, remaining, id(kC)},
        {id(kA), remaining, id(kC)},
        {id(kB), remaining, id(kB)},
        {id(kA), {}, std::nullopt},
    };
    for (const auto& s : selections)
        EXPECT_EQ(ar.reconcileAutoRefreshSettings(s.ids, s.selected), s.expected);

    // With all three texts empty, nothing is written.
    QSignalSpy spy(&settings, &Settings::changed);
    ar.reconcileAutoRefreshSettings(remaining, std::nullopt);
    EXPECT_EQ(spy.count(), 0);

    settings.setValue("pelloran.auto_refresh_org_ids", QString(R"(["%1","%2"])").arg(kA, kB));
    settings.setValue("pelloran.auto_refresh_org_cadence_overrides",
                      QString(R"({"%1":"off","%2":"every5m","%3":"bogus"})").arg(kA, kB, kC));
    settings.setValue("pelloran.auto_refresh_org_guardrail_profiles", QString(R"({"%1":"aggressive"})").arg(kA));
    NextRunMap nextRun{{id(kA), QDateTime::fromSecsSinceEpoch(1)}, {id(kC), QDateTime::fromSecsSinceEpoch(3)}};
    ar.reconcileAutoRefreshSettings(remaining, std::nullopt, &nextRun);
    EXPECT_EQ(ar.orgIDsRaw(), QString(R"(["%1"])").arg(upper(kB)));
    EXPECT_EQ(ar.cadenceOverridesRaw(), QString(R"({"%1":"every5m"})").arg(upper(kB)));
    EXPECT_EQ(ar.guardrailProfilesRaw(), "");
    EXPECT_TRUE(nextRun.isEmpty()); // neither A (gone) nor C (not scheduled) keeps a next run

    // Unreadable scheduled text becomes "all"; a list naming only gone organizations becomes "[]".
    settings.setValue("pelloran.auto_refresh_org_ids", "{broken");
    ar.reconcileAutoRefreshSettings(remaining, std::nullopt);
    EXPECT_EQ(ar.orgIDsRaw(), "");
    settings.setValue("pelloran.auto_refresh_org_ids", QString(R"(["%1"])").arg(kGone));
    ar.reconcileAutoRefreshSettings(remaining, std::nullopt);
    EXPECT_EQ(ar.orgIDsRaw(), "[]");
    // An organization added while the list is explicit is not scheduled.
    ar.reconcileAutoRefreshSettings(ids, std::nullopt);
    EXPECT_EQ(ar.orgIDsRaw(), "[]");
}

TEST_F(AutoRefreshSettingsTest, ForgettingAnOrganizationKeepsTheOthersAndAllStaysAll) {
    using O = OrganizationCadenceOverride;
    ar.saveCadenceOverrides({{id(kA), O::Off}, {id(kB), O::Every5m}}, ids);
    ar.saveGuardrailProfiles({{id(kA), TenantGuardrailProfile::Aggressive}}, ids);
    NextRunMap nextRun{{id(kA), QDateTime::fromSecsSinceEpoch(1)}, {id(kB), QDateTime::fromSecsSinceEpoch(2)}};
    ar.forgetOrganization(id(kA), {id(kC), id(kB)}, &nextRun);
    EXPECT_EQ(ar.orgIDsRaw(), "");
    EXPECT_EQ(ar.cadenceOverridesRaw(), QString(R"({"%1":"every5m"})").arg(upper(kB)));
    EXPECT_EQ(ar.guardrailProfilesRaw(), "");
    EXPECT_EQ(nextRun.keys(), QList<QUuid>{id(kB)});

    ar.setScheduledOrganizationIDs({id(kC)}, {id(kC), id(kB)});
    ar.forgetOrganization(id(kC), {id(kB)});
    EXPECT_EQ(ar.orgIDsRaw(), "[]");
}

TEST_F(AutoRefreshSettingsTest, TextsSurviveTheSettingsFileAndReachOtherReaders) {
    ar.setScheduledOrganizationIDs({id(kA), id(kB)}, ids);
    ar.setCadenceOverride(OrganizationCadenceOverride::Every60m, id(kC), items);
    const QString key = ar.autoRefreshTaskKey();
    settings.sync();

    // Another window's view of the same settings object sees the change at once...
    AutoRefreshSettings other(settings);
    EXPECT_EQ(other.autoRefreshTaskKey(), key);
    // ...and the texts come back intact from the file after a restart.
    Settings reopened(file);
    AutoRefreshSettings restarted(reopened);
    EXPECT_EQ(restarted.autoRefreshTaskKey(), key);
    EXPECT_EQ(restarted.scheduledOrganizationIDs(ids), (QSet<QUuid>{id(kA), id(kB)}));
}

TEST(AutoRefreshEnumerations, RawValuesLabelsAndLimits) {
    EXPECT_EQ(autoRefreshCadenceFromRawValue("every30m"), AutoRefreshCadence::Every30m);
    EXPECT_EQ(autoRefreshCadenceFromRawValue("Every30m"), std::nullopt);
    EXPECT_EQ(cadenceOverrideFromRawValue("inherit"), OrganizationCadenceOverride::Inherit);
    EXPECT_EQ(guardrailProfileFromRawValue("aggressive"), TenantGuardrailProfile::Aggressive);
    EXPECT_EQ(label(OrganizationCadenceOverride::Inherit), "Inherit Global");
    EXPECT_EQ(label(AutoRefreshCadence::Every60m), "Every 60 min");
    EXPECT_EQ(allCadenceOverrides().size(), 6);
    EXPECT_EQ(intervalSeconds(AutoRefreshCadence::Every15m), 900);
    EXPECT_EQ(intervalSeconds(AutoRefreshCadence::Off), std::nullopt);
    EXPECT_EQ(admissionLimit(TenantGuardrailProfile::Conservative), 1);
    EXPECT_EQ(admissionLimit(TenantGuardrailProfile::Aggressive), 6);
    EXPECT_EQ(pauseAfterOrganizationMs(TenantGuardrailProfile::Standard), 1500);
}

} // namespace
