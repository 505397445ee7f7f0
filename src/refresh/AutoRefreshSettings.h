#pragma once

#include "store/Records.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

class Settings;

inline constexpr const char* kAutoRefreshCadenceKey = "pelloran.auto_refresh_cadence";
inline constexpr const char* kAutoRefreshNotificationsEnabledKey = "pelloran.auto_refresh_notifications_enabled";
inline constexpr const char* kAutoRefreshDigestEnabledKey = "pelloran.auto_refresh_digest_enabled";
inline constexpr const char* kAutoRefreshQuietHoursEnabledKey = "pelloran.auto_refresh_quiet_hours_enabled";
inline constexpr const char* kAutoRefreshQuietStartHourKey = "pelloran.auto_refresh_quiet_start_hour";
inline constexpr const char* kAutoRefreshQuietEndHourKey = "pelloran.auto_refresh_quiet_end_hour";
inline constexpr const char* kAutoRefreshOrgIDsKey = "pelloran.auto_refresh_org_ids";
inline constexpr const char* kAutoRefreshOrgCadenceOverridesKey = "pelloran.auto_refresh_org_cadence_overrides";
inline constexpr const char* kAutoRefreshOrgGuardrailProfilesKey = "pelloran.auto_refresh_org_guardrail_profiles";

inline constexpr qint64 kAutoRefreshQuietStartHourDefault = 22;
inline constexpr qint64 kAutoRefreshQuietEndHourDefault = 7;

// The global cadence of automatic refreshes.
enum class AutoRefreshCadence { Off, Every5m, Every15m, Every30m, Every60m };
// One organization's cadence; Inherit follows the global cadence.
enum class OrganizationCadenceOverride { Inherit, Off, Every5m, Every15m, Every30m, Every60m };
// How hard automatic refreshes may press on one tenant.
enum class TenantGuardrailProfile { Conservative, Standard, Aggressive };

QString rawValue(AutoRefreshCadence cadence);
QString rawValue(OrganizationCadenceOverride cadence);
QString rawValue(TenantGuardrailProfile profile);
QString label(AutoRefreshCadence cadence);
QString label(OrganizationCadenceOverride cadence);
QString label(TenantGuardrailProfile profile);
// Raw values match exactly (case-sensitive); any other text gives no case.
std::optional<AutoRefreshCadence> autoRefreshCadenceFromRawValue(const QString& raw);
std::optional<OrganizationCadenceOverride> cadenceOverrideFromRawValue(const QString& raw);
std::optional<TenantGuardrailProfile> guardrailProfileFromRawValue(const QString& raw);
QList<AutoRefreshCadence> allAutoRefreshCadences();
QList<OrganizationCadenceOverride> allCadenceOverrides();
QList<TenantGuardrailProfile> allGuardrailProfiles();

// Seconds between refreshes; absent for Off.
std::optional<int> intervalSeconds(AutoRefreshCadence cadence);
// Organizations of this profile admitted per scheduler tick.
int admissionLimit(TenantGuardrailProfile profile);
// Pause after each organization but the last of an automatic run, in milliseconds.
int pauseAfterOrganizationMs(TenantGuardrailProfile profile);

using NextRunMap = QHash<QUuid, QDateTime>;

// The auto-refresh bookkeeping one main window keeps for itself; never persisted. Its digest queue is its
// notifier's (`RefreshNotifications`), which a run still under way keeps after the window has gone.
struct AutoRefreshWindowState {
    std::optional<QDateTime> lastRunAt;
    std::optional<QString> lastStatusText;
    NextRunMap nextRunByOrgID;
};

// The nine auto-refresh settings and everything derived from them. A thin view over the one shared
// `Settings` object, so a write made through any window is what every window reads next. Readers never
// fail: unreadable text falls back to a fixed meaning and unreadable entries are skipped. Writers drop
// organizations that are not in the list handed to them, so a late writer cannot bring back entries of
// an organization that was deleted meanwhile.
class AutoRefreshSettings {
public:
    explicit AutoRefreshSettings(Settings& settings) : m_settings(settings) {}

    // True for the keys whose change changes `autoRefreshTaskKey`.
    static bool isTaskKeySetting(const QString& key);
    // True for any of the nine keys.
    static bool isAutoRefreshSetting(const QString& key);

    QString cadenceRaw() const;
    void setCadenceRaw(const QString& raw);
    // The stored cadence; text that is no raw value counts as Off.
    AutoRefreshCadence cadence() const;
    void setCadence(AutoRefreshCadence cadence);

    bool notificationsEnabled() const;
    void setNotificationsEnabled(bool on);
    bool digestEnabled() const;
    void setDigestEnabled(bool on);
    bool quietHoursEnabled() const;
    void setQuietHoursEnabled(bool on);
    // The quiet hours as the summary shows them and the notifications use them: a stored hour outside 0 to
    // 23 (a hand-edited settings file) is taken modulo 24.
    qint64 quietStartHour() const;
    void setQuietStartHour(qint64 hour);
    qint64 quietEndHour() const;
    void setQuietEndHour(qint64 hour);

    QString orgIDsRaw() const;
    QString cadenceOverridesRaw() const;
    QString guardrailProfilesRaw() const;

    // The organizations selected for auto-refresh among `organizationIDs`: all of them when the stored
    // text is empty or unreadable, else the stored ids that still exist ("[]" schedules none).
    QSet<QUuid> scheduledOrganizationIDs(const QList<QUuid>& organizationIDs) const;
    QHash<QUuid, OrganizationCadenceOverride> cadenceOverridesByOrganization() const;
    QHash<QUuid, TenantGuardrailProfile> guardrailProfilesByOrganization() const;

    // The override when it is a concrete cadence, else the global cadence.
    AutoRefreshCadence effectiveCadence(const QUuid& organizationID) const;
    // The same from maps already decoded.
    static AutoRefreshCadence effectiveCadence(const QUuid& organizationID,
                                               const QHash<QUuid, OrganizationCadenceOverride>& overrides,
                                               AutoRefreshCadence global);
    // Scheduled organizations whose effective cadence is not Off, in the order given.
    QList<Item> scheduledOrganizations(const QList<Item>& organizations) const;
    std::optional<int> refreshInterval(const Item& organization, const QList<Item>& organizations) const;
    // The explicit profile, else Standard for Business and Conservative for School.
    TenantGuardrailProfile guardrailProfile(const Item& organization) const;
    static TenantGuardrailProfile defaultGuardrailProfile(OrgType type);
    QString guardrailSummary(const QList<Item>& organizations) const;
    // Identity of a window's scheduler: it restarts whenever this text changes.
    QString autoRefreshTaskKey() const;

    // Stores the scheduled organizations: the empty text when they are all of `organizationIDs`, else a
    // compact JSON array of upper-case UUIDs in ascending order. Drops next-run times of organizations
    // outside the stored list.
    void setScheduledOrganizationIDs(const QSet<QUuid>& ids, const QList<QUuid>& organizationIDs,
                                     NextRunMap* nextRunByOrgID = nullptr);
    void saveCadenceOverrides(const QHash<QUuid, OrganizationCadenceOverride>& map,
                              const QList<QUuid>& organizationIDs);
    void saveGuardrailProfiles(const QHash<QUuid, TenantGuardrailProfile>& map, const QList<QUuid>& organizationIDs);
    // Inherit removes the entry. The organization's next-run time is dropped so the new cadence applies.
    void setCadenceOverride(OrganizationCadenceOverride value, const QUuid& organizationID,
                            const QList<Item>& organizations, NextRunMap* nextRunByOrgID = nullptr);
    // Choosing the organization's default profile removes its entry.
    void setGuardrailProfile(TenantGuardrailProfile profile, const QUuid& organizationID,
                             const QList<Item>& organizations);

    // Upkeep after a window's organization list changed to `organizationIDs` (store order): returns the
    // window's new selection (kept when it still exists, else the first organization or none) and
    // rewrites the per-organization settings that are not empty, dropping organizations that are gone.
    std::optional<QUuid> reconcileAutoRefreshSettings(const QList<QUuid>& organizationIDs,
                                                      const std::optional<QUuid>& selectedOrganizationID,
                                                      NextRunMap* nextRunByOrgID = nullptr);

    // What deleting one organization does to the settings once the deletion is committed:
    // `remainingIDs` are the organizations left. Removes it from the scheduled set, its override, its
    // profile and its next-run time; the texts end as the upkeep after the list change would leave them.
    void forgetOrganization(const QUuid& organizationID, const QList<QUuid>& remainingIDs,
                            NextRunMap* nextRunByOrgID = nullptr);

    static QList<QUuid> idsOf(const QList<Item>& organizations);

private:
    QString text(const char* key) const;
    void storeText(const char* key, const QString& value);

    Settings& m_settings;
};
