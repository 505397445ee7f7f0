/*
 * Turns the stored auto-refresh texts into typed values and back, and works out from them which
 * organizations are refreshed and how often. Enum tables at the top tie each case to its stored
 * text and label. Getters decode the shared Settings object on each call and keep no cache, so a
 * loop over organizations should decode the maps once. Setters for the organization list and the
 * two maps decode, change, filter against the existing organizations and re-encode through
 * storeText, which skips writes that change nothing. reconcileAutoRefreshSettings runs the same
 * path over stored data after the organization list changes.
 */
#include "refresh/AutoRefreshSettings.h"

#include "store/Settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>

namespace {

template <typename E> struct EnumCase {
    E value;
    // Text kept in the settings and matched exactly on reading. Changing one makes values already
    // stored unreadable: a global cadence then reads as Off, and a map entry is skipped.
    const char* raw;
    const char* label;
};

// Row order matters twice: allOf lists the cases in this order, and caseOf falls back to the first
// row, here Off.
constexpr EnumCase<AutoRefreshCadence> kCadences[] = {
    {AutoRefreshCadence::Off, "off", "Off"},
    {AutoRefreshCadence::Every5m, "every5m", "Every 5 min"},
    {AutoRefreshCadence::Every15m, "every15m", "Every 15 min"},
    {AutoRefreshCadence::Every30m, "every30m", "Every 30 min"},
    {AutoRefreshCadence::Every60m, "every60m", "Every 60 min"},
};

// Apart from "inherit", each raw text must also exist in kCadences, because effectiveCadence
// converts an override to a cadence through its text. One without a partner there would end as
// Off.
constexpr EnumCase<OrganizationCadenceOverride> kOverrides[] = {
    {OrganizationCadenceOverride::Inherit, "inherit", "Inherit Global"},
    {OrganizationCadenceOverride::Off, "off", "Off"},
    {OrganizationCadenceOverride::Every5m, "every5m", "Every 5 min"},
    {OrganizationCadenceOverride::Every15m, "every15m", "Every 15 min"},
    {OrganizationCadenceOverride::Every30m, "every30m", "Every 30 min"},
    {OrganizationCadenceOverride::Every60m, "every60m", "Every 60 min"},
};

constexpr EnumCase<TenantGuardrailProfile> kProfiles[] = {
    {TenantGuardrailProfile::Conservative, "conservative", "Conservative"},
    {TenantGuardrailProfile::Standard, "standard", "Standard"},
    {TenantGuardrailProfile::Aggressive, "aggressive", "Aggressive"},
};

// A value that is in no row, such as an integer cast to the enum, gives the first row, so callers
// can use the result without a check.
template <typename E, size_t N> const EnumCase<E>& caseOf(const EnumCase<E> (&table)[N], E value) {
    for (const auto& c : table)
        if (c.value == value)
            return c;
    return table[0];
}

// Compares the whole text with case: "every5m" matches, while "Every5m" or a text with a trailing
// space gives no value. The caller chooses the fallback.
template <typename E, size_t N> std::optional<E> fromRaw(const EnumCase<E> (&table)[N], const QString& raw) {
    for (const auto& c : table)
        if (raw == QLatin1String(c.raw))
            return c.value;
    return std::nullopt;
}

template <typename E, size_t N> QList<E> allOf(const EnumCase<E> (&table)[N]) {
    QList<E> out;
    for (const auto& c : table)
        out.append(c.value);
    return out;
}

// A UUID in its 8-4-4-4-12 hexadecimal form, either letter case; nothing else (no braces, no padding).
std::optional<QUuid> parseUuid(const QString& text) {
    // 36 is 8+4+4+4+12 hexadecimal digits plus four hyphens. Checking the size first keeps the
    // at(i) calls below in range.
    if (text.size() != 36)
        return std::nullopt;
    // The form is checked by hand because QUuid::fromString also takes text in braces, which must
    // not count here.
    for (int i = 0; i < 36; ++i) {
        const QChar c = text.at(i);
        // The hyphens follow 8, 12, 16 and 20 digits, which puts them at indexes 8, 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-'))
                return std::nullopt;
        } else if (c.unicode() > 0x7f || !std::isxdigit(static_cast<unsigned char>(c.toLatin1()))) {
            return std::nullopt;
        }
    }
    return QUuid::fromString(text);
}

// A JSON object whose values are all strings; absent when the text is anything else.
std::optional<QJsonObject> stringObject(const QString& raw) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(raw.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    // One value that is not a string rejects the whole object, not just its own entry.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!it.value().isString())
            return std::nullopt;
    return object;
}

// Tolerates damage at two levels: text that is not an object of strings gives an empty map, while
// a bad UUID or an unknown raw value loses just that entry. For example, an object with one good
// entry and one whose value is "sometimes" yields a map of one.
template <typename E> QHash<QUuid, E> decodeMap(const QString& raw, std::optional<E> (*fromRawValue)(const QString&)) {
    QHash<QUuid, E> out;
    if (raw.isEmpty())
        return out;
    const std::optional<QJsonObject> object = stringObject(raw);
    if (!object)
        return out;
    for (auto it = object->begin(); it != object->end(); ++it) {
        const std::optional<QUuid> id = parseUuid(it.key());
        const std::optional<E> value = fromRawValue(it.value().toString());
        // Keys that differ only in letter case name the same UUID, so the entry visited last
        // replaces the earlier one.
        if (id && value)
            out.insert(*id, *value);
    }
    return out;
}

// Writes the entries whose organization is in existing, and picks the rawValue overload that fits
// E. QJsonObject keeps its keys sorted, so the hash's iteration order does not reach the text and
// equal maps give equal text, which storeText relies on to spot a write without change.
template <typename E> std::optional<QString> encodeMap(const QHash<QUuid, E>& map, const QSet<QUuid>& existing) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (existing.contains(it.key()))
            object.insert(uuidText(it.key()), rawValue(it.value()));
    // With no entry left the result is the empty text, not "{}", so the setting looks the same as
    // one without entries and reconcileAutoRefreshSettings passes over it.
    if (object.isEmpty())
        return QString();
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QSet<QUuid> toSet(const QList<QUuid>& ids) {
    return QSet<QUuid>(ids.begin(), ids.end());
}

} // namespace

QString rawValue(AutoRefreshCadence cadence) {
    return QLatin1String(caseOf(kCadences, cadence).raw);
}
QString rawValue(OrganizationCadenceOverride cadence) {
    return QLatin1String(caseOf(kOverrides, cadence).raw);
}
QString rawValue(TenantGuardrailProfile profile) {
    return QLatin1String(caseOf(kProfiles, profile).raw);
}
QString label(AutoRefreshCadence cadence) {
    return QLatin1String(caseOf(kCadences, cadence).label);
}
QString label(OrganizationCadenceOverride cadence) {
    return QLatin1String(caseOf(kOverrides, cadence).label);
}
QString label(TenantGuardrailProfile profile) {
    return QLatin1String(caseOf(kProfiles, profile).label);
}

std::optional<AutoRefreshCadence> autoRefreshCadenceFromRawValue(const QString& raw) {
    return fromRaw(kCadences, raw);
}
std::optional<OrganizationCadenceOverride> cadenceOverrideFromRawValue(const QString& raw) {
    return fromRaw(kOverrides, raw);
}
std::optional<TenantGuardrailProfile> guardrailProfileFromRawValue(const QString& raw) {
    return fromRaw(kProfiles, raw);
}
QList<AutoRefreshCadence> allAutoRefreshCadences() {
    return allOf(kCadences);
}
QList<OrganizationCadenceOverride> allCadenceOverrides() {
    return allOf(kOverrides);
}
QList<TenantGuardrailProfile> allGuardrailProfiles() {
    return allOf(kProfiles);
}

// The minutes in the case name times 60, so Every15m gives 900. A value outside the enumerators is
// treated like Off.
std::optional<int> intervalSeconds(AutoRefreshCadence cadence) {
    switch (cadence) {
    case AutoRefreshCadence::Off:
        return std::nullopt;
    case AutoRefreshCadence::Every5m:
        return 300;
    case AutoRefreshCadence::Every15m:
        return 900;
    case AutoRefreshCadence::Every30m:
        return 1800;
    case AutoRefreshCadence::Every60m:
        return 3600;
    }
    return std::nullopt;
}

int admissionLimit(TenantGuardrailProfile profile) {
    // Indexed by the enum's numeric value: Conservative 0 gives 1, Standard 1 gives 3, Aggressive
    // 2 gives 6. Reordering or extending TenantGuardrailProfile means changing this array, kPauses
    // and the counters in guardrailSummary along with it.
    static constexpr int kLimits[] = {1, 3, 6};
    return kLimits[static_cast<int>(profile)];
}

int pauseAfterOrganizationMs(TenantGuardrailProfile profile) {
    static constexpr int kPauses[] = {4000, 1500, 0};
    return kPauses[static_cast<int>(profile)];
}

// These four keys must stay the same ones that autoRefreshTaskKey joins; otherwise a change to a
// setting could alter the key without being reported here.
bool AutoRefreshSettings::isTaskKeySetting(const QString& key) {
    return key == QLatin1String(kAutoRefreshCadenceKey) || key == QLatin1String(kAutoRefreshOrgIDsKey) ||
           key == QLatin1String(kAutoRefreshOrgCadenceOverridesKey) ||
           key == QLatin1String(kAutoRefreshOrgGuardrailProfilesKey);
}

bool AutoRefreshSettings::isAutoRefreshSetting(const QString& key) {
    return isTaskKeySetting(key) || key == QLatin1String(kAutoRefreshNotificationsEnabledKey) ||
           key == QLatin1String(kAutoRefreshDigestEnabledKey) ||
           key == QLatin1String(kAutoRefreshQuietHoursEnabledKey) ||
           key == QLatin1String(kAutoRefreshQuietStartHourKey) || key == QLatin1String(kAutoRefreshQuietEndHourKey);
}

QString AutoRefreshSettings::text(const char* key) const {
    return m_settings.stringValue(QLatin1String(key));
}

void AutoRefreshSettings::storeText(const char* key, const QString& value) {
    // Writing what is already there must not look like a change to the windows listening.
    if (text(key) == value && (m_settings.contains(QLatin1String(key)) || value.isEmpty()))
        return;
    m_settings.setValue(QLatin1String(key), value);
}

QString AutoRefreshSettings::cadenceRaw() const {
    // A missing key reads as "off", so the raw text and cadence() agree before anything has been
    // stored.
    return m_settings.stringValue(QLatin1String(kAutoRefreshCadenceKey), QStringLiteral("off"));
}
// Takes the text as it is, without checking it against kCadences; cadence() resolves unknown text
// when reading.
void AutoRefreshSettings::setCadenceRaw(const QString& raw) {
    storeText(kAutoRefreshCadenceKey, raw);
}
AutoRefreshCadence AutoRefreshSettings::cadence() const {
    return autoRefreshCadenceFromRawValue(cadenceRaw()).value_or(AutoRefreshCadence::Off);
}
void AutoRefreshSettings::setCadence(AutoRefreshCadence cadence) {
    setCadenceRaw(rawValue(cadence));
}

bool AutoRefreshSettings::notificationsEnabled() const {
    // A setting without a readable value counts as switched off; the digest and quiet-hours
    // switches below follow the same rule.
    return m_settings.boolValue(QLatin1String(kAutoRefreshNotificationsEnabledKey)).value_or(false);
}
void AutoRefreshSettings::setNotificationsEnabled(bool on) {
    m_settings.setValue(QLatin1String(kAutoRefreshNotificationsEnabledKey), on);
}
bool AutoRefreshSettings::digestEnabled() const {
    return m_settings.boolValue(QLatin1String(kAutoRefreshDigestEnabledKey)).value_or(false);
}
void AutoRefreshSettings::setDigestEnabled(bool on) {
    m_settings.setValue(QLatin1String(kAutoRefreshDigestEnabledKey), on);
}
bool AutoRefreshSettings::quietHoursEnabled() const {
    return m_settings.boolValue(QLatin1String(kAutoRefreshQuietHoursEnabledKey)).value_or(false);
}
void AutoRefreshSettings::setQuietHoursEnabled(bool on) {
    m_settings.setValue(QLatin1String(kAutoRefreshQuietHoursEnabledKey), on);
}
namespace {
// The remainder of a negative number is negative or zero in C++, so 24 is added and the remainder
// taken again: -1 gives -1, then 23, then 23, while 25 gives 1, then 25, then 1.
qint64 hourOfDay(qint64 stored) {
    return ((stored % 24) + 24) % 24;
}
} // namespace

qint64 AutoRefreshSettings::quietStartHour() const {
    // The default of 22 applies when no hour can be read. Folding happens on reading, so the
    // setter stores the number unchanged.
    return hourOfDay(
        m_settings.intValue(QLatin1String(kAutoRefreshQuietStartHourKey)).value_or(kAutoRefreshQuietStartHourDefault));
}
void AutoRefreshSettings::setQuietStartHour(qint64 hour) {
    m_settings.setValue(QLatin1String(kAutoRefreshQuietStartHourKey), hour);
}
qint64 AutoRefreshSettings::quietEndHour() const {
    return hourOfDay(
        m_settings.intValue(QLatin1String(kAutoRefreshQuietEndHourKey)).value_or(kAutoRefreshQuietEndHourDefault));
}
void AutoRefreshSettings::setQuietEndHour(qint64 hour) {
    m_settings.setValue(QLatin1String(kAutoRefreshQuietEndHourKey), hour);
}

QString AutoRefreshSettings::orgIDsRaw() const {
    return text(kAutoRefreshOrgIDsKey);
}
QString AutoRefreshSettings::cadenceOverridesRaw() const {
    return text(kAutoRefreshOrgCadenceOverridesKey);
}
QString AutoRefreshSettings::guardrailProfilesRaw() const {
    return text(kAutoRefreshOrgGuardrailProfilesKey);
}

// Any doubt about the stored text selects all organizations, so damage widens the selection
// instead of silently stopping refreshes.
QSet<QUuid> AutoRefreshSettings::scheduledOrganizationIDs(const QList<QUuid>& organizationIDs) const {
    const QSet<QUuid> all = toSet(organizationIDs);
    const QString raw = orgIDsRaw();
    if (raw.isEmpty())
        return all;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(raw.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return all;
    QSet<QUuid> decoded;
    for (const QJsonValue& v : doc.array()) {
        // Unlike decodeMap, a single bad element discards the whole list. Skipping it would leave
        // an organization out without notice.
        const std::optional<QUuid> id = v.isString() ? parseUuid(v.toString()) : std::nullopt;
        if (!id)
            return all;
        decoded.insert(*id);
    }
    // Ids of organizations not in the caller's list are dropped from the result only; the stored
    // text is left as it is.
    return decoded & all;
}

QHash<QUuid, OrganizationCadenceOverride> AutoRefreshSettings::cadenceOverridesByOrganization() const {
    return decodeMap<OrganizationCadenceOverride>(cadenceOverridesRaw(), &cadenceOverrideFromRawValue);
}

QHash<QUuid, TenantGuardrailProfile> AutoRefreshSettings::guardrailProfilesByOrganization() const {
    return decodeMap<TenantGuardrailProfile>(guardrailProfilesRaw(), &guardrailProfileFromRawValue);
}

AutoRefreshCadence AutoRefreshSettings::effectiveCadence(const QUuid& organizationID,
                                                         const QHash<QUuid, OrganizationCadenceOverride>& overrides,
                                                         AutoRefreshCadence global) {
    // A stored Inherit entry and a missing entry mean the same. An override of Off wins over a
    // running global cadence, and Every5m wins over a global Off.
    const auto it = overrides.constFind(organizationID);
    if (it != overrides.constEnd() && *it != OrganizationCadenceOverride::Inherit)
        return autoRefreshCadenceFromRawValue(rawValue(*it)).value_or(AutoRefreshCadence::Off);
    return global;
}

AutoRefreshCadence AutoRefreshSettings::effectiveCadence(const QUuid& organizationID) const {
    return effectiveCadence(organizationID, cadenceOverridesByOrganization(), cadence());
}

QList<Item> AutoRefreshSettings::scheduledOrganizations(const QList<Item>& organizations) const {
    // An organization must pass two tests: be in the stored selection and have a cadence other
    // than Off. With the global cadence Off, one with an Every30m override still passes.
    const QSet<QUuid> scheduled = scheduledOrganizationIDs(idsOf(organizations));
    // Decoded once for the whole list: a scheduler tick over many organizations reads this every 30 s.
    const auto overrides = cadenceOverridesByOrganization();
    const AutoRefreshCadence global = cadence();
    QList<Item> out;
    for (const Item& item : organizations)
        if (scheduled.contains(item.id) && effectiveCadence(item.id, overrides, global) != AutoRefreshCadence::Off)
            out.append(item);
    return out;
}

std::optional<int> AutoRefreshSettings::refreshInterval(const Item& organization,
                                                        const QList<Item>& organizations) const {
    // No value can mean two things here: the organization is not selected, or its effective
    // cadence is Off. The full list is needed because the stored selection is resolved against it.
    if (!scheduledOrganizationIDs(idsOf(organizations)).contains(organization.id))
        return std::nullopt;
    return intervalSeconds(effectiveCadence(organization.id));
}

TenantGuardrailProfile AutoRefreshSettings::defaultGuardrailProfile(OrgType type) {
    return type == OrgType::School ? TenantGuardrailProfile::Conservative : TenantGuardrailProfile::Standard;
}

TenantGuardrailProfile AutoRefreshSettings::guardrailProfile(const Item& organization) const {
    // An explicit entry wins even if it equals the default for the type. This decodes the whole
    // map on each call, so loops should take the map once, as guardrailSummary does.
    return guardrailProfilesByOrganization().value(organization.id, defaultGuardrailProfile(organization.type));
}

QString AutoRefreshSettings::guardrailSummary(const QList<Item>& organizations) const {
    int counts[3] = {0, 0, 0};
    const auto profiles = guardrailProfilesByOrganization();
    // Counts scheduled organizations only, each in the slot of its profile's enum value. Two
    // organizations on Standard and one School without an entry give "Guardrails C:1 S:2 A:0".
    for (const Item& item : scheduledOrganizations(organizations))
        ++counts[static_cast<int>(profiles.value(item.id, defaultGuardrailProfile(item.type)))];
    return QStringLiteral("Guardrails C:%1 S:%2 A:%3").arg(counts[0]).arg(counts[1]).arg(counts[2]);
}

QString AutoRefreshSettings::autoRefreshTaskKey() const {
    // Joins the raw texts rather than decoded values, so a change in unreadable text alters the
    // key too. A cadence of "every15m" with the other three empty gives "every15m|||".
    return cadenceRaw() + QLatin1Char('|') + orgIDsRaw() + QLatin1Char('|') + cadenceOverridesRaw() + QLatin1Char('|') +
           guardrailProfilesRaw();
}

void AutoRefreshSettings::setScheduledOrganizationIDs(const QSet<QUuid>& ids, const QList<QUuid>& organizationIDs,
                                                      NextRunMap* nextRunByOrgID) {
    const QSet<QUuid> all = toSet(organizationIDs);
    const QSet<QUuid> kept = ids & all;
    // With A, B and C existing, selecting all three stores the empty text, selecting A stores an
    // array of one, and selecting none stores "[]". The empty text also covers organizations added
    // later, whereas an array does not.
    if (kept == all) {
        storeText(kAutoRefreshOrgIDsKey, QString());
        return;
    }
    QStringList texts;
    for (const QUuid& id : kept)
        texts.append(uuidText(id));
    // A QSet has no fixed iteration order. Sorting gives one text per selection, so saving the
    // same selection again is neither a write nor a new task key.
    std::sort(texts.begin(), texts.end());
    storeText(kAutoRefreshOrgIDsKey,
              QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(texts)).toJson(QJsonDocument::Compact)));
    if (nextRunByOrgID) {
        // erase returns the iterator after the removed entry, so each pass advances exactly once
        // and the loop header has no step of its own.
        for (auto it = nextRunByOrgID->begin(); it != nextRunByOrgID->end();)
            it = kept.contains(it.key()) ? std::next(it) : nextRunByOrgID->erase(it);
    }
}

void AutoRefreshSettings::saveCadenceOverrides(const QHash<QUuid, OrganizationCadenceOverride>& map,
                                               const QList<QUuid>& organizationIDs) {
    if (const auto text = encodeMap(map, toSet(organizationIDs)))
        storeText(kAutoRefreshOrgCadenceOverridesKey, *text);
}

void AutoRefreshSettings::saveGuardrailProfiles(const QHash<QUuid, TenantGuardrailProfile>& map,
                                                const QList<QUuid>& organizationIDs) {
    if (const auto text = encodeMap(map, toSet(organizationIDs)))
        storeText(kAutoRefreshOrgGuardrailProfilesKey, *text);
}

void AutoRefreshSettings::setCadenceOverride(OrganizationCadenceOverride value, const QUuid& organizationID,
                                             const QList<Item>& organizations, NextRunMap* nextRunByOrgID) {
    // The whole map is read, changed in one entry and written back, since all overrides share one
    // stored text.
    auto map = cadenceOverridesByOrganization();
    if (value == OrganizationCadenceOverride::Inherit)
        map.remove(organizationID);
    else
        map.insert(organizationID, value);
    // The organization's next time goes before the write: a write that changes the schedulers' key restarts
    // them at once, and the next time a restarted loop has just set must stay.
    if (nextRunByOrgID)
        nextRunByOrgID->remove(organizationID);
    saveCadenceOverrides(map, idsOf(organizations));
}

void AutoRefreshSettings::setGuardrailProfile(TenantGuardrailProfile profile, const QUuid& organizationID,
                                              const QList<Item>& organizations) {
    auto map = guardrailProfilesByOrganization();
    // The organization is looked up because the default depends on its type. If it is not in the
    // list, the entry inserted below is filtered out again on saving.
    const auto it = std::find_if(organizations.begin(), organizations.end(),
                                 [&](const Item& item) { return item.id == organizationID; });
    // Without an entry the organization goes on following defaultGuardrailProfile, so a later
    // change of that default would reach it.
    if (it != organizations.end() && profile == defaultGuardrailProfile(it->type))
        map.remove(organizationID);
    else
        map.insert(organizationID, profile);
    saveGuardrailProfiles(map, idsOf(organizations));
}

std::optional<QUuid> AutoRefreshSettings::reconcileAutoRefreshSettings(const QList<QUuid>& organizationIDs,
                                                                       const std::optional<QUuid>& selected,
                                                                       NextRunMap* nextRunByOrgID) {
    std::optional<QUuid> selection = selected;
    if (!selection || !organizationIDs.contains(*selection))
        selection = organizationIDs.isEmpty() ? std::nullopt : std::optional<QUuid>(organizationIDs.first());
    // Empty texts are left alone, as they hold no organization to drop. Unreadable text is
    // normalized: the reader falls back to all organizations or to an empty map, and the save then
    // stores the empty text. A selection that now covers all remaining organizations also becomes
    // the empty text.
    if (!orgIDsRaw().isEmpty())
        setScheduledOrganizationIDs(scheduledOrganizationIDs(organizationIDs), organizationIDs, nextRunByOrgID);
    if (!cadenceOverridesRaw().isEmpty())
        saveCadenceOverrides(cadenceOverridesByOrganization(), organizationIDs);
    if (!guardrailProfilesRaw().isEmpty())
        saveGuardrailProfiles(guardrailProfilesByOrganization(), organizationIDs);
    return selection;
}

void AutoRefreshSettings::forgetOrganization(const QUuid& organizationID, const QList<QUuid>& remainingIDs,
                                             NextRunMap* nextRunByOrgID) {
    // Done here as well because the upkeep below does not touch the next-run times when the stored
    // selection is empty.
    if (nextRunByOrgID)
        nextRunByOrgID->remove(organizationID);
    QList<QUuid> remaining = remainingIDs;
    // The caller's list may still contain the organization. Left in, it would count as existing
    // and its entries would survive the filter.
    remaining.removeAll(organizationID);
    // The window's selection is not at stake here, so none is passed and the returned one is
    // ignored.
    reconcileAutoRefreshSettings(remaining, std::nullopt, nextRunByOrgID);
}

// Keeps the order of the list, which matters where the first id becomes the new selection.
QList<QUuid> AutoRefreshSettings::idsOf(const QList<Item>& organizations) {
    QList<QUuid> ids;
    ids.reserve(organizations.size());
    for (const Item& item : organizations)
        ids.append(item.id);
    return ids;
}
