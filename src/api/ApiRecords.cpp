#include "api/ApiRecords.h"

#include "api/MSPError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTimeZone>

#include <cmath>

namespace {

[[noreturn]] void fail(const QString& what) {
    throw ApiFailure(QStringLiteral("The server's answer could not be read: %1.").arg(what));
}

QJsonDocument parse(const QByteArray& body) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        fail(QStringLiteral("invalid JSON at offset %1").arg(error.offset));
    return doc;
}

QJsonObject rootObject(const QByteArray& body) {
    const QJsonDocument doc = parse(body);
    if (!doc.isObject())
        fail(QStringLiteral("the document is not an object"));
    return doc.object();
}

// Required text: absent, null or another type fails the document.
QString requiredText(const QJsonObject& object, const QString& key, const QString& where) {
    const QJsonValue value = object.value(key);
    if (!value.isString())
        fail(QStringLiteral("%1 has no text \"%2\"").arg(where, key));
    return value.toString();
}

// Optional text: absent or null gives no value, another type fails the document.
std::optional<QString> optionalText(const QJsonObject& object, const QString& key, const QString& where) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        fail(QStringLiteral("%1 member \"%2\" is not text").arg(where, key));
    return value.toString();
}

// Lenient text: anything but a text gives no value.
std::optional<QString> lenientText(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isString())
        return value.toString();
    return std::nullopt;
}

// Optional object: absent or null gives no value, another type fails the document.
std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key, const QString& where) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isObject())
        fail(QStringLiteral("%1 member \"%2\" is not an object").arg(where, key));
    return value.toObject();
}

// A text, or a whole JSON number that fits a signed 64-bit integer written in decimal. QJsonValue keeps
// numbers as doubles, so a whole number is accepted only within the range a double holds exactly.
std::optional<QString> textOrNumber(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double d = value.toDouble();
        constexpr double kExact = 9007199254740992.0; // 2^53
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= kExact)
            return QString::number(static_cast<qint64>(d));
    }
    return std::nullopt;
}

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
    a.imei = textOrNumber(o, QStringLiteral("imei"));
    a.eid = lenientText(o, QStringLiteral("eid"));
    a.wifiMacAddress = textOrNumber(o, QStringLiteral("wifiMacAddress"));
    a.bluetoothMacAddress = textOrNumber(o, QStringLiteral("bluetoothMacAddress"));
    a.ethernetMacAddress = textOrNumber(o, QStringLiteral("ethernetMacAddress"));
    a.activationLockStatus = lenientText(o, QStringLiteral("activationLockStatus"));
    a.mdmServerId = lenientText(o, QStringLiteral("mdmServerId"));
    return a;
}

// The "id" of {"data": {"id": "..."}}; anything else gives none.
std::optional<QString> relationshipId(const QJsonObject& relationships, const QString& key) {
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
    for (const char* key : {"deviceManagementService", "mdmServer", "assignedServer"}) {
        if (auto id = relationshipId(o, QString::fromLatin1(key))) {
            r.serverId = id;
            break;
        }
    }
    return r;
}

} // namespace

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
        const QJsonValue attributes = o.value(QStringLiteral("attributes"));
        if (attributes.isObject())
            resource.attributes = attributesFrom(attributes.toObject());
        const QJsonValue relationships = o.value(QStringLiteral("relationships"));
        if (relationships.isObject())
            resource.relationships = relationshipsFrom(relationships.toObject());
        resource.mdmServerId = lenientText(o, QStringLiteral("mdmServerId"));
        response.data.append(std::move(resource));
    }
    if (auto links = optionalObject(root, QStringLiteral("links"), QStringLiteral("the page")))
        response.links = PaginationLinks{optionalText(*links, QStringLiteral("next"), QStringLiteral("\"links\""))};
    return response;
}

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
        servers.append(std::move(server));
    }
    return servers;
}

std::optional<MSPDeviceAttributes> decodeDeviceDetailResponse(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    const auto data = optionalObject(root, QStringLiteral("data"), QStringLiteral("the device"));
    if (!data)
        return std::nullopt;
    const auto attributes = optionalObject(*data, QStringLiteral("attributes"), QStringLiteral("the device"));
    if (!attributes)
        return std::nullopt;
    return attributesFrom(*attributes);
}

AssignedServerResponse decodeAssignedServerResponse(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    const QJsonValue data = root.value(QStringLiteral("data"));
    if (!data.isObject())
        fail(QStringLiteral("\"data\" is not an object"));
    AssignedServerResponse response;
    response.id = requiredText(data.toObject(), QStringLiteral("id"), QStringLiteral("the server"));
    if (auto attributes = optionalObject(data.toObject(), QStringLiteral("attributes"), QStringLiteral("the server")))
        response.serverName = optionalText(*attributes, QStringLiteral("serverName"), QStringLiteral("the server"));
    return response;
}

AppleCareResponse decodeAppleCareResponse(const QByteArray& body) {
    const QJsonObject root = rootObject(body);
    AppleCareResponse response;
    const auto data = optionalObject(root, QStringLiteral("data"), QStringLiteral("the coverage"));
    if (!data)
        return response;
    const auto attributes = optionalObject(*data, QStringLiteral("attributes"), QStringLiteral("the coverage"));
    if (!attributes)
        return response;
    response.coverageStatus = optionalText(*attributes, QStringLiteral("coverageStatus"), QStringLiteral("the coverage"));
    response.coverageEndDate =
        optionalText(*attributes, QStringLiteral("coverageEndDate"), QStringLiteral("the coverage"));
    return response;
}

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

std::optional<MSPDevice> makeDevice(const MSPDeviceResource& resource) {
    if (!resource.attributes)
        return std::nullopt;
    const MSPDeviceAttributes& a = *resource.attributes;
    const auto orText = [](const std::optional<QString>& v, const QString& fallback) { return v ? *v : fallback; };
    MSPDevice d;
    d.apiID = resource.id;
    d.serialNumber = orText(a.serialNumber, resource.id);
    d.model = orText(a.deviceModel, QStringLiteral("Unknown"));
    d.family = orText(a.productFamily, QStringLiteral("Unknown"));
    d.color = orText(a.color, QStringLiteral("Standard"));
    d.storage = orText(a.deviceCapacity, QStringLiteral("N/A"));
    d.mdmStatus = orText(a.status, QStringLiteral("UNKNOWN"));
    if (resource.relationships && resource.relationships->serverId)
        d.assignedServerId = resource.relationships->serverId;
    else if (a.mdmServerId)
        d.assignedServerId = a.mdmServerId;
    else
        d.assignedServerId = resource.mdmServerId;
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

std::optional<QDateTime> parseInternetDateTime(const QString& text) {
    // Read by hand: this runs twice for every device of every page, and a regular expression made it
    // the largest share of decoding.
    const qsizetype n = text.size();
    const auto digits = [&](qsizetype at, int count, int& out) {
        if (at + count > n)
            return false;
        out = 0;
        for (int i = 0; i < count; ++i) {
            const char16_t c = text.at(at + i).unicode();
            if (c < u'0' || c > u'9')
                return false;
            out = out * 10 + (c - u'0');
        }
        return true;
    };
    const auto at = [&](qsizetype i, char16_t c) { return i < n && text.at(i).unicode() == c; };
    int year, month, day, hour, minute, second;
    if (!digits(0, 4, year) || !at(4, u'-') || !digits(5, 2, month) || !at(7, u'-') || !digits(8, 2, day) ||
        !at(10, u'T') || !digits(11, 2, hour) || !at(13, u':') || !digits(14, 2, minute) || !at(16, u':') ||
        !digits(17, 2, second))
        return std::nullopt;
    qsizetype i = 19;
    int millis = 0;
    if (at(i, u'.')) {
        ++i;
        const qsizetype fractionStart = i;
        int scale = 100;
        while (i < n && text.at(i).unicode() >= u'0' && text.at(i).unicode() <= u'9') {
            millis += (text.at(i).unicode() - u'0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == fractionStart)
            return std::nullopt;
    }
    int offsetSeconds = 0;
    if (at(i, u'Z') && i + 1 == n) {
        offsetSeconds = 0;
    } else if ((at(i, u'+') || at(i, u'-')) && i + 6 == n) {
        int hours, minutes;
        if (!digits(i + 1, 2, hours) || !at(i + 3, u':') || !digits(i + 4, 2, minutes) || hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (at(i, u'-') ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds).addMSecs(millis);
}
