#include "api/ApiRecords.h"

#include <QStringList>

#include <cctype>
#include <iterator>
#include <string_view>
#include <unordered_map>

namespace {

// Device pages are the one answer that is large and frequent (1,000 devices, about 750 kB, every second of
// a sync), and building Qt's JSON document for them and then looking members up one by one cost more
// than the whole client otherwise. This reader walks the bytes once and fills the records directly. It
// accepts only plain, strictly valid JSON; on anything else it gives up (throws Unusual) and the page is
// decoded again by the general decoder, which then decides - so accepted forms and error texts are the
// general decoder's by construction.
struct Unusual {};

class DevicePageReader {
public:
    DevicePageReader(const char* begin, const char* end) : m_p(begin), m_end(end) {}

    MSPDeviceResponse read() {
        MSPDeviceResponse response;
        skipSpace();
        if (!objectBegins())
            throw Unusual{};
        bool sawData = false, sawLinks = false;
        forEachMember([&](std::string_view key) {
            if (key == "data") {
                once(sawData);
                readDevices(response.data);
            } else if (key == "links") {
                once(sawLinks);
                if (peek() == 'n')
                    skipValue(0);
                else if (objectBegins())
                    response.links = readLinks();
                else
                    throw Unusual{};
            } else {
                skipValue(0);
            }
        });
        skipSpace();
        if (!sawData || m_p != m_end)
            throw Unusual{};
        return response;
    }

private:
    enum class Kind { Lenient, SharedText, TextOrNumber, SharedTextOrNumber, TextsOrNumber };
    struct AttributeMember {
        std::string_view key;
        std::optional<QString> MSPDeviceAttributes::*field;
        Kind kind;
    };
    static constexpr int kMaxDepth = 200;

    const char* m_p;
    const char* m_end;
    // Keys point into the page's bytes, which outlive the reader.
    std::unordered_map<std::string_view, QString> m_shared;

    static void once(bool& seen) {
        // Repeated members are left to the general decoder, whose choice among them is the rule.
        if (seen)
            throw Unusual{};
        seen = true;
    }

    char peek() const { return m_p < m_end ? *m_p : '\0'; }

    void skipSpace() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    // Consumes '{' (with the space after it) when the next value is an object.
    bool objectBegins() {
        if (peek() != '{')
            return false;
        ++m_p;
        return true;
    }

    // Calls onMember(key) with the reader at the member's value, which onMember must consume; the
    // opening brace is already consumed. Keys are handed over raw, so escaped keys are refused.
    template <typename F> void forEachMember(F&& onMember) {
        skipSpace();
        if (peek() == '}') {
            ++m_p;
            return;
        }
        for (;;) {
            skipSpace();
            const std::string_view key = readKey();
            skipSpace();
            if (peek() != ':')
                throw Unusual{};
            ++m_p;
            skipSpace();
            onMember(key);
            skipSpace();
            const char c = peek();
            ++m_p;
            if (c == '}')
                return;
            if (c != ',')
                throw Unusual{};
        }
    }

    std::string_view readKey() {
        bool escaped = false, ascii = true;
        const std::string_view raw = scanString(escaped, ascii);
        if (escaped)
            throw Unusual{};
        return raw;
    }

    // The raw bytes between the quotes of the string at the reader, checked to be valid UTF-8 without
    // control characters and with well-formed escapes.
    std::string_view scanString(bool& escaped, bool& ascii) {
        if (peek() != '"')
            throw Unusual{};
        const char* const start = ++m_p;
        for (;;) {
            if (m_p >= m_end)
                throw Unusual{};
            const auto c = static_cast<unsigned char>(*m_p);
            if (c == '"')
                break;
            if (c < 0x20)
                throw Unusual{};
            if (c == '\\') {
                escaped = true;
                ++m_p;
                if (m_p >= m_end)
                    throw Unusual{};
                switch (*m_p) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    ++m_p;
                    break;
                case 'u':
                    if (m_end - m_p < 5)
                        throw Unusual{};
                    for (int i = 1; i <= 4; ++i)
                        if (!std::isxdigit(static_cast<unsigned char>(m_p[i])))
                            throw Unusual{};
                    m_p += 5;
                    break;
                default:
                    throw Unusual{};
                }
                continue;
            }
            if (c < 0x80) {
                ++m_p;
                continue;
            }
            ascii = false;
            m_p += utf8Length(m_p, m_end);
        }
        const std::string_view raw(start, size_t(m_p - start));
        ++m_p;
        return raw;
    }

    // The length of the well-formed UTF-8 sequence at p; refuses overlong forms, surrogates, code points
    // past U+10FFFF and non-characters.
    static int utf8Length(const char* p, const char* end) {
        const auto b = [&](int i) { return static_cast<unsigned char>(p[i]); };
        const auto cont = [&](int i) { return p + i < end && (b(i) & 0xC0) == 0x80; };
        char32_t cp;
        int length;
        if (b(0) >= 0xC2 && b(0) <= 0xDF) {
            length = 2;
            if (!cont(1))
                throw Unusual{};
            cp = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
            length = 3;
            if (!cont(1) || !cont(2))
                throw Unusual{};
            cp = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
                throw Unusual{};
        } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
            length = 4;
            if (!cont(1) || !cont(2) || !cont(3))
                throw Unusual{};
            cp = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                 (b(3) & 0x3F);
            if (cp < 0x10000 || cp > 0x10FFFF)
                throw Unusual{};
        } else {
            throw Unusual{};
        }
        if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE)
            throw Unusual{};
        return length;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        return (c | 0x20) - 'a' + 10;
    }

    static char16_t hex4(const char* p) {
        return char16_t((hexValue(p[0]) << 12) | (hexValue(p[1]) << 8) | (hexValue(p[2]) << 4) | hexValue(p[3]));
    }

    // QString::fromUtf8 drops a byte-order mark at the start of what it is given. Qt's document does the same
    // for a whole string without escapes (decodeString's first path), but keeps every U+FEFF of a string
    // that has them, so a run between escapes must keep its leading marks.
    static void appendUtf8(QString& out, const char* p, const char* end) {
        while (end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
               static_cast<unsigned char>(p[2]) == 0xBF) {
            out.append(QChar(0xFEFF));
            p += 3;
        }
        if (p < end)
            out.append(QString::fromUtf8(p, qsizetype(end - p)));
    }

    // Decodes a string scanned by scanString.
    static QString decodeString(std::string_view raw, bool escaped, bool ascii) {
        if (!escaped)
            return ascii ? QString::fromLatin1(raw.data(), qsizetype(raw.size()))
                         : QString::fromUtf8(raw.data(), qsizetype(raw.size()));
        QString out;
        out.reserve(qsizetype(raw.size()));
        const char* p = raw.data();
        const char* const end = p + raw.size();
        while (p < end) {
            const char* run = p;
            while (p < end && *p != '\\')
                ++p;
            if (p > run)
                appendUtf8(out, run, p);
            if (p >= end)
                break;
            ++p;
            switch (*p++) {
            case '"':
                out.append(QLatin1Char('"'));
                break;
            case '\\':
                out.append(QLatin1Char('\\'));
                break;
            case '/':
                out.append(QLatin1Char('/'));
                break;
            case 'b':
                out.append(QLatin1Char('\b'));
                break;
            case 'f':
                out.append(QLatin1Char('\f'));
                break;
            case 'n':
                out.append(QLatin1Char('\n'));
                break;
            case 'r':
                out.append(QLatin1Char('\r'));
                break;
            case 't':
                out.append(QLatin1Char('\t'));
                break;
            default: { // 'u', checked by scanString
                const char16_t unit = hex4(p);
                p += 4;
                // Lone surrogates and NUL are rare enough to leave to the general decoder.
                if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
                    throw Unusual{};
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                        throw Unusual{};
                    const char16_t low = hex4(p + 2);
                    if (low < 0xDC00 || low > 0xDFFF)
                        throw Unusual{};
                    p += 6;
                    out.append(QChar(unit));
                    out.append(QChar(low));
                } else {
                    out.append(QChar(unit));
                }
            }
            }
        }
        return out;
    }

    // A text takes at most as many UTF-16 units as its raw bytes, so one whose bytes fit the bound fits it;
    // a longer one is left to the general decoder, which counts its characters and refuses what is too long.
    static void checkLength(std::string_view raw) {
        if (raw.size() > size_t(kMaxDeviceTextLength))
            throw Unusual{};
    }

    QString readString() {
        bool escaped = false, ascii = true;
        const std::string_view raw = scanString(escaped, ascii);
        checkLength(raw);
        return decodeString(raw, escaped, ascii);
    }

    // A number in strict JSON form. The plain forms are handed back; an exponent or a very long number
    // (which could overflow a double) is left to the general decoder.
    std::string_view scanNumber() {
        const char* const start = m_p;
        if (peek() == '-')
            ++m_p;
        const auto digits = [&] {
            const char* from = m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
            return m_p - from;
        };
        if (peek() == '0') {
            ++m_p;
        } else if (digits() == 0) {
            throw Unusual{};
        }
        if (peek() == '.') {
            ++m_p;
            if (digits() == 0)
                throw Unusual{};
        }
        const char c = peek();
        if (c == 'e' || c == 'E' || (c >= '0' && c <= '9') || m_p - start > 300)
            throw Unusual{};
        return {start, size_t(m_p - start)};
    }

    void expectWord(std::string_view word) {
        if (size_t(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            throw Unusual{};
        m_p += word.size();
    }

    void skipValue(int depth) {
        if (depth > kMaxDepth)
            throw Unusual{};
        switch (peek()) {
        case '"': {
            bool escaped = false, ascii = true;
            scanString(escaped, ascii);
            return;
        }
        case '{':
            ++m_p;
            forEachMember([&](std::string_view) { skipValue(depth + 1); });
            return;
        case '[':
            ++m_p;
            forEachElement([&] { skipValue(depth + 1); });
            return;
        case 't':
            expectWord("true");
            return;
        case 'f':
            expectWord("false");
            return;
        case 'n':
            expectWord("null");
            return;
        default:
            scanNumber();
            return;
        }
    }

    // Calls onElement() at each element; the opening bracket is already consumed.
    template <typename F> void forEachElement(F&& onElement) {
        skipSpace();
        if (peek() == ']') {
            ++m_p;
            return;
        }
        for (;;) {
            skipSpace();
            onElement();
            skipSpace();
            const char c = peek();
            ++m_p;
            if (c == ']')
                return;
            if (c != ',')
                throw Unusual{};
        }
    }

    void readDevices(QList<MSPDeviceResource>& out) {
        if (peek() != '[')
            throw Unusual{};
        ++m_p;
        forEachElement([&] {
            if (!objectBegins())
                throw Unusual{};
            // Filled in place: moving a resource costs as much as reading it.
            readResource(out.emplaceBack());
        });
    }

    std::optional<PaginationLinks> readLinks() {
        PaginationLinks links;
        bool sawNext = false;
        forEachMember([&](std::string_view key) {
            if (key != "next") {
                skipValue(1);
                return;
            }
            once(sawNext);
            if (peek() == '"')
                links.next = readString();
            else if (peek() == 'n')
                expectWord("null");
            else
                throw Unusual{};
        });
        return links;
    }

    void readResource(MSPDeviceResource& resource) {
        bool sawId = false, sawType = false, sawAttributes = false, sawRelationships = false, sawServer = false;
        forEachMember([&](std::string_view key) {
            if (key == "id") {
                once(sawId);
                resource.id = readString();
            } else if (key == "type") {
                once(sawType);
                resource.type = sharedString();
            } else if (key == "attributes") {
                once(sawAttributes);
                if (objectBegins())
                    readAttributes(resource.attributes.emplace());
                else
                    skipValue(2);
            } else if (key == "relationships") {
                once(sawRelationships);
                if (objectBegins())
                    resource.relationships = readRelationships();
                else
                    skipValue(2);
            } else if (key == "mdmServerId") {
                once(sawServer);
                resource.mdmServerId = sharedLenientValue();
            } else {
                skipValue(2);
            }
        });
        if (!sawId || !sawType)
            throw Unusual{};
    }

    std::optional<QString> lenientValue() {
        if (peek() == '"')
            return readString();
        skipValue(3);
        return std::nullopt;
    }

    // The same reading for members whose few values repeat across a page (model, colour, status, ...):
    // each distinct text is made once per page and shared, instead of allocated and dropped per device.
    std::optional<QString> sharedLenientValue() {
        if (peek() != '"')
            return lenientValue();
        return sharedString();
    }

    QString sharedString() {
        bool escaped = false, ascii = true;
        const std::string_view raw = scanString(escaped, ascii);
        checkLength(raw);
        if (escaped)
            return decodeString(raw, escaped, ascii);
        const auto it = m_shared.find(raw);
        if (it != m_shared.end())
            return it->second;
        return m_shared.emplace(raw, decodeString(raw, escaped, ascii)).first->second;
    }

    // The same reading of a number as Qt's document: numbers written as integers that fit 64 bits are
    // kept exactly, the rest are doubles, of which whole values within the 64-bit range become text.
    std::optional<QString> textOrNumberValue() {
        const char c = peek();
        if (c == '"')
            return readString();
        if (c != '-' && (c < '0' || c > '9')) {
            skipValue(3);
            return std::nullopt;
        }
        const std::string_view text = scanNumber();
        const QByteArray number = QByteArray::fromRawData(text.data(), qsizetype(text.size()));
        bool ok = false;
        if (text.find('.') == std::string_view::npos) {
            const qlonglong n = number.toLongLong(&ok);
            if (ok)
                return QString::number(n);
        }
        const double d = number.toDouble(&ok);
        if (!ok || !std::isfinite(d))
            throw Unusual{};
        constexpr double kInt64End = 9223372036854775808.0; // 2^63
        if (std::floor(d) == d && d >= -kInt64End && d < kInt64End)
            return QString::number(static_cast<qint64>(d));
        return std::nullopt;
    }

    // A list of texts joined with ", "; a list holding anything else gives none.
    std::optional<QString> textListValue() {
        ++m_p;
        QString joined;
        bool allTexts = true, first = true;
        forEachElement([&] {
            if (peek() != '"') {
                allTexts = false;
                skipValue(4);
                return;
            }
            if (!first)
                joined.append(QLatin1String(", "));
            first = false;
            joined.append(readString());
            if (joined.size() > kMaxDeviceTextLength)
                throw Unusual{};
        });
        if (!allTexts)
            return std::nullopt;
        return joined;
    }

    void readAttributes(MSPDeviceAttributes& attributes) {
        static constexpr AttributeMember kMembers[] = {
            {"serialNumber", &MSPDeviceAttributes::serialNumber, Kind::Lenient},
            {"addedToOrgDateTime", &MSPDeviceAttributes::addedToOrgDateTime, Kind::Lenient},
            {"deviceModel", &MSPDeviceAttributes::deviceModel, Kind::SharedText},
            {"productFamily", &MSPDeviceAttributes::productFamily, Kind::SharedText},
            {"productType", &MSPDeviceAttributes::productType, Kind::SharedText},
            {"deviceCapacity", &MSPDeviceAttributes::deviceCapacity, Kind::SharedTextOrNumber},
            {"partNumber", &MSPDeviceAttributes::partNumber, Kind::SharedText},
            {"orderNumber", &MSPDeviceAttributes::orderNumber, Kind::Lenient},
            {"color", &MSPDeviceAttributes::color, Kind::SharedText},
            {"status", &MSPDeviceAttributes::status, Kind::SharedText},
            {"orderDateTime", &MSPDeviceAttributes::orderDateTime, Kind::Lenient},
            {"imei", &MSPDeviceAttributes::imei, Kind::TextsOrNumber},
            {"eid", &MSPDeviceAttributes::eid, Kind::Lenient},
            {"purchaseSourceId", &MSPDeviceAttributes::purchaseSourceId, Kind::Lenient},
            {"purchaseSourceType", &MSPDeviceAttributes::purchaseSourceType, Kind::SharedText},
            {"wifiMacAddress", &MSPDeviceAttributes::wifiMacAddress, Kind::TextOrNumber},
            {"bluetoothMacAddress", &MSPDeviceAttributes::bluetoothMacAddress, Kind::TextOrNumber},
            {"ethernetMacAddress", &MSPDeviceAttributes::ethernetMacAddress, Kind::TextsOrNumber},
            {"activationLockStatus", &MSPDeviceAttributes::activationLockStatus, Kind::SharedText},
            {"description", &MSPDeviceAttributes::description, Kind::Lenient},
            {"mdmServerId", &MSPDeviceAttributes::mdmServerId, Kind::SharedText},
        };
        static_assert(std::size(kMembers) <= 32);
        quint32 seen = 0;
        forEachMember([&](std::string_view key) {
            // Listed in the order the service writes them, so the search usually ends at its first step.
            for (size_t i = 0; i < std::size(kMembers); ++i) {
                const AttributeMember& member = kMembers[i];
                if (member.key.size() != key.size() || member.key != key)
                    continue;
                if (seen & (1u << i))
                    throw Unusual{};
                seen |= 1u << i;
                switch (member.kind) {
                case Kind::Lenient:
                    attributes.*member.field = lenientValue();
                    break;
                case Kind::SharedText:
                    attributes.*member.field = sharedLenientValue();
                    break;
                case Kind::TextOrNumber:
                    attributes.*member.field = textOrNumberValue();
                    break;
                case Kind::SharedTextOrNumber:
                    attributes.*member.field = peek() == '"' ? sharedString() : textOrNumberValue();
                    break;
                case Kind::TextsOrNumber:
                    attributes.*member.field = peek() == '[' ? textListValue() : textOrNumberValue();
                    break;
                }
                return;
            }
            skipValue(3);
        });
    }

    // {"data": {"id": "..."}} gives the id; any other shape gives none.
    std::optional<QString> readRelationshipId() {
        if (!objectBegins()) {
            skipValue(3);
            return std::nullopt;
        }
        std::optional<QString> id;
        bool sawData = false;
        forEachMember([&](std::string_view key) {
            if (key != "data") {
                skipValue(4);
                return;
            }
            once(sawData);
            if (!objectBegins()) {
                skipValue(4);
                return;
            }
            bool sawId = false;
            forEachMember([&](std::string_view inner) {
                if (inner != "id") {
                    skipValue(5);
                    return;
                }
                once(sawId);
                if (peek() == '"')
                    id = sharedString();
                else
                    skipValue(5);
            });
        });
        return id;
    }

    MSPDeviceRelationships readRelationships() {
        // The first of these that names a server wins, whatever their order in the answer.
        static constexpr std::string_view kKeys[] = {"deviceManagementService", "mdmServer", "assignedServer"};
        std::optional<QString> ids[std::size(kKeys)];
        bool seen[std::size(kKeys)] = {};
        forEachMember([&](std::string_view key) {
            for (size_t i = 0; i < std::size(kKeys); ++i) {
                if (key == kKeys[i]) {
                    once(seen[i]);
                    ids[i] = readRelationshipId();
                    return;
                }
            }
            skipValue(3);
        });
        MSPDeviceRelationships relationships;
        for (auto& id : ids) {
            if (id) {
                relationships.serverId = std::move(id);
                break;
            }
        }
        return relationships;
    }
};

} // namespace

std::optional<MSPDeviceResponse> decodeDeviceResponseFast(const QByteArray& body) {
    try {
        return DevicePageReader(body.constData(), body.constData() + body.size()).read();
    } catch (const Unusual&) {
    }
    return std::nullopt;
}
