#include "api/ApiRecords.h"

#include "api/ApiJson.h"
#include "api/InternetDateTime.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

#include <cmath>
#include <utility>

using namespace ApiJson;

namespace {

// Nothing here can fail: a member of the wrong type reads as missing. Capacity and the MAC
// addresses may also be whole numbers, and "imei" and "ethernetMacAddress" may be lists as well,
// so ["35", "36"] becomes "35, 36". A numeric "eid" or "serialNumber", by contrast, gives no
// value.
MSPDeviceAttributes attributesFrom(const QJsonObject& o) {
    MSPDeviceAttributes a;
    a.deviceModel = lenientText(o, QStringLiteral("deviceModel"));
    a.productFamily = lenientText(o, QStringLiteral("productFamily"));
    a.description = lenientText(o, QStringLiteral("description"));
    a.color = lenientText(o, QStringLiteral("color"));
    a.serialNumber = lenientText(o, QStringLiteral("serialNumber"));
    a.orderNumber = lenientText(o, QStringLiteral("orderNumber"));
    a.purchaseSourceType = lenientText(o, QStringLiteral("purchaseSourceType"));
    a.purchaseSourceId = lenientText(o, QStringLiteral("purchaseSourceId"));
    a.addedToOrgDateTime = lenientText(o, QStringLiteral("addedToOrgDateTime"));
    a.orderDateTime = lenientText(o, QStringLiteral("orderDateTime"));
    a.partNumber = lenientText(o, QStringLiteral("partNumber"));
    a.productType = lenientText(o, QStringLiteral("productType"));
    a.status = lenientText(o, QStringLiteral("status"));
    a.deviceCapacity = textOrNumber(o, QStringLiteral("deviceCapacity"));
    a.imei = textsOrNumber(o, QStringLiteral("imei"));
    a.eid = lenientText(o, QStringLiteral("eid"));
    a.wifiMacAddress = textOrNumber(o, QStringLiteral("wifiMacAddress"));
    a.bluetoothMacAddress = textOrNumber(o, QStringLiteral("bluetoothMacAddress"));
    a.ethernetMacAddress = textsOrNumber(o, QStringLiteral("ethernetMacAddress"));
    a.activationLockStatus = lenientText(o, QStringLiteral("activationLockStatus"));
    a.mdmServerId = lenientText(o, QStringLiteral("mdmServerId"));
    return a;
}

// The bound is inclusive: a text of exactly kMaxDeviceTextLength passes and one unit more throws.
// The other overloads all end here.
void failIfTooLong(const QString& text, const char* key) {
    if (text.size() > kMaxDeviceTextLength)
        fail(QStringLiteral("a device's \"%1\" is longer than %2 characters")
                 .arg(QLatin1String(key))
                 .arg(kMaxDeviceTextLength));
}

// A missing text has no length to check and passes.
void failIfTooLong(const std::optional<QString>& text, const char* key) {
    if (text)
        failIfTooLong(*text, key);
}

// Pairs each JSON key with the member attributesFrom fills from it. The two lists must be kept in
// step: an attribute read there without a row here would escape the bound. Joined lists are
// measured as the joined text, not entry by entry.
void failIfTooLong(const MSPDeviceAttributes& a) {
    const std::pair<const char*, std::optional<QString> MSPDeviceAttributes::*> members[] = {
        {"deviceModel", &MSPDeviceAttributes::deviceModel},
        {"productFamily", &MSPDeviceAttributes::productFamily},
        {"description", &MSPDeviceAttributes::description},
        {"color", &MSPDeviceAttributes::color},
        {"serialNumber", &MSPDeviceAttributes::serialNumber},
        {"orderNumber", &MSPDeviceAttributes::orderNumber},
        {"purchaseSourceType", &MSPDeviceAttributes::purchaseSourceType},
        {"purchaseSourceId", &MSPDeviceAttributes::purchaseSourceId},
        {"addedToOrgDateTime", &MSPDeviceAttributes::addedToOrgDateTime},
        {"orderDateTime", &MSPDeviceAttributes::orderDateTime},
        {"partNumber", &MSPDeviceAttributes::partNumber},
        {"productType", &MSPDeviceAttributes::productType},
        {"status", &MSPDeviceAttributes::status},
        {"deviceCapacity", &MSPDeviceAttributes::deviceCapacity},
        {"imei", &MSPDeviceAttributes::imei},
        {"eid", &MSPDeviceAttributes::eid},
        {"wifiMacAddress", &MSPDeviceAttributes::wifiMacAddress},
        {"bluetoothMacAddress", &MSPDeviceAttributes::bluetoothMacAddress},
        {"ethernetMacAddress", &MSPDeviceAttributes::ethernetMacAddress},
        {"activationLockStatus", &MSPDeviceAttributes::activationLockStatus},
        {"mdmServerId", &MSPDeviceAttributes::mdmServerId},
    };
    for (const auto& [key, member] : members)
        failIfTooLong(a.*member, key);
}

// Every text a device page keeps of a resource.
void failIfTooLong(const MSPDeviceResource& r) {
    failIfTooLong(r.id, "id");
    failIfTooLong(r.type, "type");
    failIfTooLong(r.mdmServerId, "mdmServerId");
    // The message names "relationships" as a whole, because by now the record no longer tells
    // which of the three relationship keys the id came from.
    if (r.relationships)
        failIfTooLong(r.relationships->serverId, "relationships");
    if (r.attributes)
        failIfTooLong(*r.attributes);
}

// Server names are held to the devices' bound; the error says what it counts, which is not what a reader
// counts as characters.
void failIfServerNameTooLong(const std::optional<QString>& name) {
    if (name && name->size() > kMaxDeviceTextLength)
        fail(QStringLiteral("a server's \"serverName\" is longer than %1 characters (UTF-16 code units)")
                 .arg(kMaxDeviceTextLength));
}

// The "id" of {"data": {"id": "..."}}; anything else gives none.
std::optional<QString> relationshipId(const QJsonObject& relationships, const QString& key) {
    // No shape fails the document here. A null, a list or a text at either level gives no id,
    // which lets relationshipsFrom go on to its next key.
    const QJsonValue rel = relationships.value(key);
    if (!rel.isObject())
        return std::nullopt;
    const QJsonValue data = rel.toObject().value(QStringLiteral("data"));
    if (!data.isObject())
        return std::nullopt;
    return lenientText(data.toObject(), QStringLiteral("id"));
}

MSPDeviceRelationships relationshipsFrom(const QJsonObject& o) {
    MSPDeviceRelationships r;
    // The order is the precedence: the first key with a text id wins and the rest are not looked
    // at. With "deviceManagementService" holding {"data": null} and "mdmServer" holding {"data":
    // {"id": "S2"}}, the result is "S2". An empty text still counts as an id and ends the search.
    for (const char* key : {"deviceManagementService", "mdmServer", "assignedServer"}) {
        if (auto id = relationshipId(o, QString::fromLatin1(key))) {
            r.serverId = id;
            break;
        }
    }
    return r;
}

} // namespace

// All or nothing: one device without an id or type, or with a text over the bound, throws and
// drops the whole page, including devices already read. An empty "data" list is a valid page with
// no devices.
MSPDeviceResponse decodeDeviceResponseGeneral(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    const QJsonValue data = root.value(QStringLiteral("data"));
    if (!data.isArray())
        fail(QStringLiteral("\"data\" is not a list"));
    MSPDeviceResponse response;
    const QJsonArray array = data.toArray();
    response.data.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            fail(QStringLiteral("a device is not an object"));
        const QJsonObject o = element.toObject();
        MSPDeviceResource resource;
        resource.id = requiredText(o, QStringLiteral("id"), QStringLiteral("a device"));
        resource.type = requiredText(o, QStringLiteral("type"), QStringLiteral("a device"));
        // "attributes" and "relationships" of another type are left unset instead of failing the
        // page. A resource without attributes stays in the page, but makeDevice later gives no
        // device for it.
        const QJsonValue attributes = o.value(QStringLiteral("attributes"));
        if (attributes.isObject())
            resource.attributes = attributesFrom(attributes.toObject());
        const QJsonValue relationships = o.value(QStringLiteral("relationships"));
        if (relationships.isObject())
            resource.relationships = relationshipsFrom(relationships.toObject());
        resource.mdmServerId = lenientText(o, QStringLiteral("mdmServerId"));
        failIfTooLong(resource);
        response.data.append(std::move(resource));
    }
    // Absent or null links mean no next page. A "next" that is present but not text fails the
    // page, so a broken link cannot pass for the end of the list.
    if (auto links = optionalObject(root, QStringLiteral("links"), QStringLiteral("the page")))
        response.links = PaginationLinks{optionalText(*links, QStringLiteral("next"), QStringLiteral("\"links\""))};
    return response;
}

// The general decoder reads the same bytes from the start when the single-pass reader gives
// nothing, so it is the one that decides whether such a page is readable and words the error.
MSPDeviceResponse decodeDeviceResponse(const QByteArray& body) {
    if (std::optional<MSPDeviceResponse> fast = decodeDeviceResponseFast(body))
        return std::move(*fast);
    return decodeDeviceResponseGeneral(body);
}

// Stricter than the device pages: "attributes" of a wrong type fails the list, and attributes that
// are there must hold a text "serverName". Only a server with absent or null attributes keeps an
// empty name, which makeServer turns into "Unnamed".
QList<MDMServerResource> decodeServerResponse(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    const QJsonValue data = root.value(QStringLiteral("data"));
    if (!data.isArray())
        fail(QStringLiteral("\"data\" is not a list"));
    QList<MDMServerResource> servers;
    for (const QJsonValue& element : data.toArray()) {
        if (!element.isObject())
            fail(QStringLiteral("a server is not an object"));
        const QJsonObject o = element.toObject();
        MDMServerResource server;
        server.id = requiredText(o, QStringLiteral("id"), QStringLiteral("a server"));
        if (auto attributes = optionalObject(o, QStringLiteral("attributes"), QStringLiteral("a server")))
            server.serverName = requiredText(*attributes, QStringLiteral("serverName"), QStringLiteral("a server"));
        failIfServerNameTooLong(server.serverName);
        servers.append(std::move(server));
    }
    return servers;
}

// Absent or null "data" or "attributes" is an answer without details and gives no value, while
// another type at either level throws. Inside the attributes, reading is as lenient as on a page,
// and the same length bound holds.
std::optional<MSPDeviceAttributes> decodeDeviceDetailResponse(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    const auto data = optionalObject(root, QStringLiteral("data"), QStringLiteral("the device"));
    if (!data)
        return std::nullopt;
    const auto attributes = optionalObject(*data, QStringLiteral("attributes"), QStringLiteral("the device"));
    if (!attributes)
        return std::nullopt;
    MSPDeviceAttributes read = attributesFrom(*attributes);
    failIfTooLong(read);
    return read;
}

// The id is required, but unlike in decodeServerResponse the name may be absent or null even when
// attributes are present.
AssignedServerResponse decodeAssignedServerResponse(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    const QJsonValue data = root.value(QStringLiteral("data"));
    if (!data.isObject())
        fail(QStringLiteral("\"data\" is not an object"));
    AssignedServerResponse response;
    response.id = requiredText(data.toObject(), QStringLiteral("id"), QStringLiteral("the server"));
    if (auto attributes = optionalObject(data.toObject(), QStringLiteral("attributes"), QStringLiteral("the server")))
        response.serverName = optionalText(*attributes, QStringLiteral("serverName"), QStringLiteral("the server"));
    failIfServerNameTooLong(response.serverName);
    return response;
}

namespace {

// "2026-04-17" of "2026-04-17T00:00:00Z"; a text that does not start like a date-time is kept whole.
QString datePart(const QString& text) {
    // Only the shape is checked, not the calendar, so "2026-99-99T" would still give "2026-99-99".
    // Being static, the pattern is compiled once.
    static const QRegularExpression dateTime(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T)"));
    return dateTime.match(text).hasMatch() ? text.left(10) : text;
}

// The coverage list: each element a resource object, read leniently inside its attributes.
AppleCareResponse chooseCoverage(const QJsonArray& coverages) {
    // `end` keeps the server's text for the answer, and `endDate` serves only to compare. An `end`
    // without an `endDate` is a text that could not be read as a date-time.
    struct Coverage {
        std::optional<QString> status;
        std::optional<QString> end;
        bool eligible = false; // active and not cancelled
        std::optional<QDateTime> endDate;
    };
    QList<Coverage> all;
    for (const QJsonValue& element : coverages) {
        if (!element.isObject())
            fail(QStringLiteral("a coverage is not an object"));
        const QJsonValue attributes = element.toObject().value(QStringLiteral("attributes"));
        Coverage c;
        if (attributes.isObject()) {
            const QJsonObject a = attributes.toObject();
            c.status = lenientText(a, QStringLiteral("status"));
            c.end = lenientText(a, QStringLiteral("endDateTime"));
            // Only a JSON true cancels a coverage. An absent or null "isCanceled", or the text
            // "true", leaves an active one eligible.
            c.eligible = c.status && c.status->compare(QLatin1String("ACTIVE"), Qt::CaseInsensitive) == 0 &&
                         a.value(QStringLiteral("isCanceled")) != QJsonValue(true);
            if (c.end)
                c.endDate = parseInternetDateTime(*c.end);
        }
        // A coverage without attributes is kept too, since the first entry is the fallback when
        // none is eligible.
        all.append(std::move(c));
    }
    AppleCareResponse response;
    if (all.isEmpty())
        return response;
    // An open end outlasts every date; an end that is not a date-time ranks below every real one.
    const auto later = [](const Coverage& a, const Coverage& b) {
        // This test must come first: nothing is later than an open end, not even another open end,
        // so of two the earlier in the list stays.
        if (!b.end)
            return false;
        if (!a.end)
            return true;
        if (!b.endDate)
            return bool(a.endDate);
        return a.endDate && *a.endDate > *b.endDate;
    };
    const Coverage* chosen = nullptr;
    // Since `later` is strict, equal ends keep the first one listed. Of active coverages ending
    // 2026-04-17, 2027-01-31 and never, the last is chosen. `chosen` points into `all`, which must
    // not be changed from here on.
    for (const Coverage& c : all)
        if (c.eligible && (!chosen || later(c, *chosen)))
            chosen = &c;
    // With nothing eligible, the first coverage still gives its status, so an expired or cancelled
    // plan is reported instead of no plan at all.
    if (!chosen)
        chosen = &all.first();
    response.coverageStatus = chosen->status;
    // An end date is given only along with a status, and an open end leaves it empty.
    if (chosen->status && chosen->end)
        response.coverageEndDate = datePart(*chosen->end);
    return response;
}

} // namespace

// "data" comes in two shapes: a list of coverages, from which one is chosen, or a single object
// with other member names. In the single object a status or date of the wrong type throws, and the
// date is passed on uncut.
AppleCareResponse decodeAppleCareResponse(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    const QJsonValue list = root.value(QStringLiteral("data"));
    if (list.isArray())
        return chooseCoverage(list.toArray());
    AppleCareResponse response;
    const auto data = optionalObject(root, QStringLiteral("data"), QStringLiteral("the coverage"));
    if (!data)
        return response;
    const auto attributes = optionalObject(*data, QStringLiteral("attributes"), QStringLiteral("the coverage"));
    if (!attributes)
        return response;
    response.coverageStatus =
        optionalText(*attributes, QStringLiteral("coverageStatus"), QStringLiteral("the coverage"));
    response.coverageEndDate =
        optionalText(*attributes, QStringLiteral("coverageEndDate"), QStringLiteral("the coverage"));
    return response;
}

// A level that is absent or null gives no date; one of another type throws. The date is returned
// as the server wrote it.
std::optional<QString> decodeDMSAssignmentResponse(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    const auto data = optionalObject(root, QStringLiteral("data"), QStringLiteral("the assignment"));
    if (!data)
        return std::nullopt;
    const auto attributes = optionalObject(*data, QStringLiteral("attributes"), QStringLiteral("the assignment"));
    if (!attributes)
        return std::nullopt;
    return optionalText(*attributes, QStringLiteral("assignedDate"), QStringLiteral("the assignment"));
}

TokenResponse decodeTokenResponse(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    TokenResponse response;
    response.accessToken = requiredText(root, QStringLiteral("access_token"), QStringLiteral("the token answer"));
    const QJsonValue expires = root.value(QStringLiteral("expires_in"));
    const double d = expires.toDouble();
    if (!expires.isDouble() || std::floor(d) != d || std::fabs(d) > 9007199254740992.0)
        fail(QStringLiteral("the token answer has no whole number \"expires_in\""));
    response.expiresIn = static_cast<qint64>(d);
    return response;
}

// Works on a copy, so the caller's resource stays whole. The explicit temporary picks the moving
// overload below; passing `resource` itself would call this function again without end.
std::optional<MSPDevice> makeDevice(const MSPDeviceResource& resource) {
    return makeDevice(MSPDeviceResource(resource));
}

// Moves the texts out of the resource, which the caller should not read afterwards. Without
// attributes it returns before anything is moved.
std::optional<MSPDevice> makeDevice(MSPDeviceResource&& resource) {
    if (!resource.attributes)
        return std::nullopt;
    MSPDeviceAttributes& a = *resource.attributes;
    // The fallback stands in only for a missing value: an empty text from the server is kept as it
    // is. `v` is emptied by the move, so each attribute can be taken only once.
    const auto orText = [](std::optional<QString>& v, const QString& fallback) -> QString {
        if (v)
            return std::move(*v);
        return fallback;
    };
    MSPDevice d;
    // Copied, not moved, because the next line needs the id again as the fallback for a missing
    // serial number.
    d.apiID = resource.id;
    d.serialNumber = orText(a.serialNumber, resource.id);
    d.model = orText(a.deviceModel, QStringLiteral("Unknown"));
    d.family = orText(a.productFamily, QStringLiteral("Unknown"));
    d.color = orText(a.color, QStringLiteral("Standard"));
    d.storage = orText(a.deviceCapacity, QStringLiteral("N/A"));
    d.mdmStatus = orText(a.status, QStringLiteral("UNKNOWN"));
    // The server id is taken from the relationships first, then the attributes, then the resource
    // itself. If none has one, the last branch moves an empty value and the device counts as
    // unassigned.
    if (resource.relationships && resource.relationships->serverId)
        d.assignedServerId = std::move(resource.relationships->serverId);
    else if (a.mdmServerId)
        d.assignedServerId = std::move(a.mdmServerId);
    else
        d.assignedServerId = std::move(resource.mdmServerId);
    d.orderNumber = orText(a.orderNumber, QStringLiteral("N/A"));
    d.source = orText(a.purchaseSourceType, QStringLiteral("N/A"));
    d.sourceId = orText(a.purchaseSourceId, QString());
    d.partNumber = orText(a.partNumber, QString());
    d.productType = orText(a.productType, QString());
    d.imei = orText(a.imei, QString());
    d.eid = orText(a.eid, QString());
    d.wifiMac = orText(a.wifiMacAddress, QString());
    d.bluetoothMac = orText(a.bluetoothMacAddress, QString());
    d.ethernetMac = orText(a.ethernetMacAddress, QString());
    if (a.addedToOrgDateTime)
        d.addedDate = parseInternetDateTime(*a.addedToOrgDateTime);
    if (a.orderDateTime)
        d.orderDate = parseInternetDateTime(*a.orderDateTime);
    return d;
}

MDMServer makeServer(const MDMServerResource& resource) {
    return MDMServer{resource.id, resource.serverName.value_or(QStringLiteral("Unnamed"))};
}
