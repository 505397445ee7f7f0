#include "support/FakeApiServer.h"

#include "support/TestKeys.h"

// The distribution builds cpp-httplib as a library with these options; the header must agree with it.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <utility>

namespace {
// The route in handle, the audience expected in an assertion and the address given out by
// endpoints all use this one constant, so they cannot drift apart.
constexpr const char* kTokenPath = "/auth/oauth2/v2/token";

// The cast to unsigned char matters for bytes above 127: a plain char may be negative there, and
// std::tolower is undefined for such values.
std::string lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Each byte gives two digits, high half first, so 0x3f becomes "3f" and randomHex(16) is 32
// characters long.
std::string randomHex(int bytes) {
    std::vector<unsigned char> buffer(bytes);
    RAND_bytes(buffer.data(), bytes);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buffer) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The character loop refuses '=' as well as '+' and '/', so padded or ordinary base64 never
// reaches the decoder. An empty part is not an error: it decodes to an empty array.
std::optional<QByteArray> base64UrlStrict(const std::string& part) {
    for (char c : part)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return std::nullopt;
    // Characters have been checked by now; the abort option still catches a length that no base64
    // text can have.
    auto result = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(part), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return result.decoded;
}

// A JWT carries an ES256 signature as r and s, 32 big-endian bytes each, while OpenSSL's verify
// call wants a DER structure. The raw halves are therefore re-encoded before the check, and any
// other length is refused before the two halves are read.
bool verifyEs256(const std::string& publicPem, const std::string& signingInput, const QByteArray& raw) {
    if (raw.size() != 64)
        return false;
    // The memory BIO reads straight from publicPem's buffer without copying it, so the string has
    // to outlive the BIO. The deleters free both objects on every return.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicPem.data(), int(publicPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!key)
        return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.constData()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.constData()) + 32, 32, nullptr);
    // This call hands r and s over to sig, so ECDSA_SIG_free releases them too; freeing them
    // separately would be a double free.
    ECDSA_SIG_set0(sig, r, s);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer itself, which is why it is released with
    // OPENSSL_free below. The length varies with the values, because DER drops leading zero bytes
    // and adds one when the top bit is set.
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The results are compared with 1 because OpenSSL may report an error as a negative number,
    // which would count as true. The order of the conditions keeps the verify call from running on
    // a context whose setup failed.
    const bool ok =
        derLength > 0 && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), der, size_t(derLength), reinterpret_cast<const unsigned char*>(signingInput.data()),
                         signingInput.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// Empty pieces are kept: "a..b" split at '.' gives "a", "" and "b", and an empty text gives one
// empty piece. The result always has one part more than there are separators, which the checks for
// five form fields and three assertion parts rely on.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// `text` (at most 65,535 bytes) as one stored, not compressed, deflate block of a gzip stream, after the
// stream's header when `first`. No block is the last one: the stream goes on for as long as blocks are sent.
std::string storedGzipBlock(const std::string& text, bool first) {
    // The explicit length 10 is needed because the header contains zero bytes, at which a plain C
    // string would end.
    std::string out = first ? std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) : std::string();
    const unsigned length = unsigned(text.size());
    out += '\0'; // the block's header: stored, not the last
    // A stored block gives its length and then the length's complement, both low byte first. For
    // 60,000 bytes (0xea60) these are 60 ea and 9f 15.
    for (const unsigned value : {length, ~length & 0xffffu})
        out += {char(value & 0xff), char(value >> 8)};
    return out + text;
}

// A gzip stream whose deflate data goes wrong at once: its first block is of a type that does not exist, and
// what follows is no deflate data at all. `size` bytes of it, after the stream's header when `first`.
std::string brokenGzipBlock(std::size_t size, bool first) {
    // The bits of 0x07 read as "last block" followed by block type 3, which deflate reserves, so a
    // decoder fails on the first byte after the header.
    std::string out = first ? std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) + '\x07' : std::string();
    // The maximum keeps the header whole when `size` is smaller than the header itself.
    out.resize(std::max(out.size(), size), '\xff');
    return out;
}

// One gzip stream, compressed piece by piece at a zlib level; each piece comes out whole (flushed).
class GzipStream {
public:
    // zlib's window bits: 15 + 16 makes a gzip stream, 15 a zlib one, -15 a raw deflate one.
    explicit GzipStream(int level, int windowBits = 15 + 16) {
        deflateInit2(&m_stream, level, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
    }
    ~GzipStream() { deflateEnd(&m_stream); }
    // zlib's internal state points back at its z_stream, and the destructor ends that state. A
    // copy would share the state and end it twice.
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    // Compression state carries over from call to call, so the pieces join into one stream. `last`
    // belongs to the final piece alone: it writes the stream's end and checksum, after which
    // nothing more can be added.
    std::string compress(const std::string& text, bool last) {
        // zlib declares next_in without const, but deflate only reads from it.
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        m_stream.avail_in = uInt(text.size());
        std::string out;
        char buffer[16384];
        // A completely filled buffer means there may be more output waiting, so the loop goes on
        // until some room is left. For 40,000 bytes of output the rounds give 16,384, 16,384 and
        // 7,232.
        do {
            m_stream.next_out = reinterpret_cast<Bytef*>(buffer);
            m_stream.avail_out = sizeof buffer;
            deflate(&m_stream, last ? Z_FINISH : Z_SYNC_FLUSH);
            out.append(buffer, sizeof buffer - m_stream.avail_out);
        } while (m_stream.avail_out == 0);
        return out;
    }

private:
    // Zeroed because deflateInit2 reads the allocator fields, and null there selects zlib's own
    // allocator.
    z_stream m_stream{};
};

std::string formDecode(const std::string& s) {
    // Form bodies may write a space as '+'.
    std::string plus = s;
    // This has to happen before percent-decoding, or an encoded plus would turn into a space too.
    // As it is, "a+b%2Bc" becomes "a b+c".
    for (char& c : plus)
        if (c == '+')
            c = ' ';
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(plus)).toStdString();
}
} // namespace

// handle stores header names in lower case, so the name has to be passed that way. A missing
// header and an empty one both give an empty string.
std::string FakeApiServer::LoggedRequest::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// Holds everything the server's threads and the test share. builtIn and the helpers it uses run
// with `mutex` already held by handle and must not lock it again, since std::mutex is not
// recursive. send and pause lock it themselves and have to be called without it.
struct FakeApiServer::State {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Set by start before the listening thread exists, and read by origin without the lock.
    int port = 0;
    // ---- TLS ----
    bool tls = false;
    std::vector<std::vector<std::string>> handshakes;  // the protocols each handshake offered
    std::optional<QSslConfiguration> untrustedDefault; // this process's TLS defaults before the peer was trusted
    // OpenSSL calls this for each client hello before it goes on with the handshake. It is static
    // because a C callback has no object; the State comes in through the last argument. It only
    // records: the handshake continues whatever was offered, and a client that offers no protocols
    // adds an empty list, so the entries still count handshakes.
    static int noteClientHello(SSL* ssl, int*, void* state) {
        const unsigned char* data = nullptr;
        std::size_t length = 0;
        std::vector<std::string> offered;
        // An offer of h2 and http/1.1 is 14 bytes: 00 0c, 02 "h2", 08 "http/1.1". `at` starts at
        // 2, takes two characters, moves to 5, takes eight and ends at 14. The second loop
        // condition stops at a name whose stated length runs past the data.
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) == 1) {
            // The list's own length, then each name after its length.
            for (std::size_t at = 2; at < length && at + 1 + data[at] <= length; at += 1 + data[at])
                offered.emplace_back(reinterpret_cast<const char*>(data + at + 1), data[at]);
        }
        auto* self = static_cast<State*>(state);
        std::lock_guard lock(self->mutex);
        self->handshakes.push_back(std::move(offered));
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    // ---- end TLS ----

    mutable std::mutex mutex;
    // Signalled both by stop and by releaseHeld, so each waiter passes the condition it cares
    // about and sleeps on if the signal was meant for another.
    std::condition_variable stopping;
    // Set once by stop and not cleared again.
    bool stopped = false;

    // Keyed by client id, the form field that checkTokenRequest looks up.
    std::map<std::string, Client> clients;
    // In seconds; used both for the expiry kept here and for "expires_in" in the token answer.
    int tokenLifetime = 3600;
    std::map<std::string, std::chrono::steady_clock::time_point> tokens; // token -> expiry
    std::vector<std::string> issued;
    // Empty once a token request has passed all checks. A token request answered by send from the
    // script is not checked and leaves this as it was.
    std::string lastRejection;
    std::string lastScope;
    std::string lastAssertion;
    bool requireBearer = true;

    // Each entry is one complete JSON object as text, placed unchanged or reshaped into the
    // answers. Lookups by id search this text for "id":"..." without spaces, so the entries have
    // to be compact JSON.
    std::vector<std::string> devices;
    int pageSize = 100;
    // A whole JSON array as text; it goes into the server list answer as it stands.
    std::string servers = "[]";
    // Device id to server id and name. An entry here wins over whatever the device's own JSON says
    // about its server.
    std::map<std::string, std::pair<std::string, std::string>> assigned;

    // ---- device activities (assignment operations)
    std::string lastActivityRejection;
    // When off, a well-formed activity is still answered with 201, but no device changes.
    bool applyActivities = true;

    // Why the body is not a well-formed activity; empty when it is.
    static std::string checkActivity(const httplib::Request& req, QJsonObject* out) {
        // Looks only at the start of the value, so "application/json; charset=utf-8" passes as
        // well.
        if (lower(req.get_header_value("Content-Type")).rfind("application/json", 0) != 0)
            return "content type";
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return "body is not a JSON object";
        // Qt gives an empty object or an undefined value for a missing or mistyped member, so a
        // wrong shape at any depth ends in one of the failed comparisons below without a check at
        // each level.
        const QJsonObject data = doc.object().value("data").toObject();
        if (data.value("type").toString() != "orgDeviceActivities")
            return "data.type";
        const QString kind = data.value("attributes").toObject().value("activityType").toString();
        if (kind != "ASSIGN_DEVICES" && kind != "UNASSIGN_DEVICES")
            return "activityType";
        const QJsonObject rel = data.value("relationships").toObject();
        const QJsonValue devices = rel.value("devices").toObject().value("data");
        // Only the type is required here: an empty array passes, since the loop below then has
        // nothing to refuse.
        if (!devices.isArray())
            return "relationships.devices.data is not an array";
        for (const QJsonValue& d : devices.toArray()) {
            if (d.toObject().value("type").toString() != "orgDevices" || !d.toObject().value("id").isString() ||
                d.toObject().value("id").toString().isEmpty())
                return "a device is not {type: orgDevices, id}";
        }
        // An assignment names its server; an unassignment may.
        if (rel.contains("mdmServer") || kind == "ASSIGN_DEVICES") {
            const QJsonObject server = rel.value("mdmServer").toObject().value("data").toObject();
            if (server.value("type").toString() != "mdmServers" || server.value("id").toString().isEmpty())
                return "relationships.mdmServer.data";
        }
        *out = data;
        // `out` has been filled only on this path; every return with a reason leaves it untouched.
        return {};
    }

    // The list is parsed anew on each call, so it follows setServers at once. An unknown id and a
    // server without a name both give an empty string.
    std::string serverName(const std::string& id) const {
        for (const QJsonValue& s : QJsonDocument::fromJson(QByteArray::fromStdString(servers)).array())
            if (s.toObject().value("id").toString().toStdString() == id)
                return s.toObject().value("attributes").toObject().value("serverName").toString().toStdString();
        return {};
    }

    // Expects data that checkActivity has accepted. The change is written to `assigned`, which
    // answers the relationship routes, and into the device's JSON, which answers the lists, so
    // both tell the same story afterwards.
    void applyActivity(const QJsonObject& data) {
        const bool assign = data.value("attributes").toObject().value("activityType").toString() == "ASSIGN_DEVICES";
        const QJsonObject rel = data.value("relationships").toObject();
        const QString serverID = rel.value("mdmServer").toObject().value("data").toObject().value("id").toString();
        // The cache notices a changed list length but not a changed text, so it has to be dropped
        // before the resources are rewritten.
        servedForms.clear();
        for (const QJsonValue& d : rel.value("devices").toObject().value("data").toArray()) {
            const std::string id = d.toObject().value("id").toString().toStdString();
            // Later requests for this device's server are answered from this entry first,
            // including the server name looked up here.
            if (assign)
                assigned[id] = {serverID.toStdString(), serverName(serverID.toStdString())};
            else
                assigned.erase(id);
            // Only the shared list is rewritten; lists set for a single client keep their text.
            for (std::string& resource : devices) {
                QJsonObject device = QJsonDocument::fromJson(QByteArray::fromStdString(resource)).object();
                if (device.value("id").toString().toStdString() != id)
                    continue;
                QJsonObject attributes = device.value("attributes").toObject();
                QJsonObject relationships = device.value("relationships").toObject();
                attributes["status"] = assign ? "ASSIGNED" : "UNASSIGNED";
                if (assign) {
                    attributes["mdmServerId"] = serverID;
                    relationships["assignedServer"] =
                        QJsonObject{{"data", QJsonObject{{"type", "mdmServers"}, {"id", serverID}}}};
                } else {
                    attributes.remove("mdmServerId");
                    // Without a server, the relationship holds just a link, the same form
                    // deviceResource gives when no server id is passed.
                    relationships["assignedServer"] = QJsonObject{{"links", QJsonObject{{"self", "x"}}}};
                }
                device["attributes"] = attributes;
                device["relationships"] = relationships;
                // The compact form writes "id":"..." without a space, which is the exact text that
                // findDevice and the single-device route search for.
                resource = QJsonDocument(device).toJson(QJsonDocument::Compact).toStdString();
            }
        }
    }
    // ---- end device activities

    // ---- device shapes ----
    FakeApiServer::DeviceShape shape = FakeApiServer::DeviceShape::Apple;

    // The server a resource was given with: relationship data (any of the three names), else an
    // "mdmServerId" attribute or member; empty when none.
    static std::string givenServerId(const QJsonObject& device) {
        // Relationship data goes before the "mdmServerId" forms, and among the relationships the
        // first name with a string id wins. An absent member is not a string, so the search simply
        // moves on.
        const QJsonObject rel = device.value("relationships").toObject();
        for (const char* key : {"deviceManagementService", "mdmServer", "assignedServer"}) {
            const QJsonValue id = rel.value(key).toObject().value("data").toObject().value("id");
            if (id.isString())
                return id.toString().toStdString();
        }
        for (const QJsonValue& id :
             {device.value("attributes").toObject().value("mdmServerId"), device.value("mdmServerId")})
            if (id.isString())
                return id.toString().toStdString();
        return {};
    }

    // Lets the routes tell a server the API knows from an id that merely occurs in a device's
    // JSON.
    bool serverListed(const std::string& id) const {
        for (const QJsonValue& s : QJsonDocument::fromJson(QByteArray::fromStdString(servers)).array())
            if (s.toObject().value("id").toString().toStdString() == id)
                return true;
        return false;
    }

    // The device's server id as the API knows it; empty when it has none.
    std::string serverOf(const QJsonObject& device) const {
        // An entry in `assigned` counts whatever the status says. Without one the status decides:
        // a resource that names server S1 but is "UNASSIGNED" has no server here.
        const std::string id = device.value("id").toString().toStdString();
        if (auto it = assigned.find(id); it != assigned.end())
            return it->second.first;
        if (device.value("attributes").toObject().value("status").toString() != "ASSIGNED")
            return {};
        return givenServerId(device);
    }

    // A built-in resource in the selected shape; `api` is "/v1" or "/school/v1".
    std::string served(const std::string& resource, const std::string& api) const {
        // Returned without parsing, so the client receives the text byte for byte. Parsing and
        // writing would already reorder the members.
        if (shape == FakeApiServer::DeviceShape::AsGiven)
            return resource;
        QJsonObject device = QJsonDocument::fromJson(QByteArray::fromStdString(resource)).object();
        // Text that is not a JSON object, or is an empty one, is passed on unchanged, so a test
        // can serve a malformed resource in any shape.
        if (device.isEmpty())
            return resource;
        // The older forms carry the id the resource was given with, whatever its status.
        const QString serverID = QString::fromStdString(givenServerId(device));
        const QString id = device.value("id").toString();
        QJsonObject attributes = device.value("attributes").toObject();
        QJsonObject relationships = device.value("relationships").toObject();
        // All the places that could name a server are cleared first, so that the chosen shape
        // names it in one place at most. The id has to be read before this point.
        attributes.remove("mdmServerId");
        device.remove("mdmServerId");
        for (const char* key : {"deviceManagementService", "mdmServer"})
            relationships.remove(key);
        // The id is percent-encoded because it becomes one path segment: "A/1" has to appear as
        // "A%2F1".
        const QString self =
            QString::fromStdString(origin() + api) + "/orgDevices/" + QString::fromUtf8(QUrl::toPercentEncoding(id));
        // Links alone are the Apple shape, and also what the other two shapes fall back to when
        // the resource names no server.
        QJsonObject assignedServer{{"links", QJsonObject{{"self", self + "/relationships/assignedServer"},
                                                         {"related", self + "/assignedServer"}}}};
        if (shape == FakeApiServer::DeviceShape::RelationshipData && !serverID.isEmpty())
            assignedServer = QJsonObject{{"data", QJsonObject{{"type", "mdmServers"}, {"id", serverID}}}};
        if (shape == FakeApiServer::DeviceShape::ServerIdAttribute && !serverID.isEmpty())
            attributes["mdmServerId"] = serverID;
        relationships["assignedServer"] = assignedServer;
        // A resource that came without attributes stays without them.
        if (device.contains("attributes"))
            device["attributes"] = attributes;
        device["relationships"] = relationships;
        return QJsonDocument(device).toJson(QJsonDocument::Compact).toStdString();
    }

    // Served forms by device list and address prefix, made on first use; dropped whenever a list, the shape
    // or an activity changes what would be served, so a large list is not re-encoded for every page.
    std::map<std::pair<const std::vector<std::string>*, std::string>, std::vector<std::string>> servedForms;
    // The key holds the list's address, which works because `devices` is a member and the
    // per-client lists sit in a std::map, whose elements do not move. The returned reference lasts
    // until the cache is next dropped, so it is used under the same lock.
    const std::string& servedAt(const std::vector<std::string>& list, size_t i, const std::string& api) {
        std::vector<std::string>& forms = servedForms[{&list, api}];
        if (forms.size() != list.size())
            forms.assign(list.size(), std::string());
        // An empty string marks a form not made yet, so only the devices on pages that are really
        // requested get encoded.
        if (forms[i].empty())
            forms[i] = served(list[i], api);
        return forms[i];
    }

    // The built-in device with this id, parsed; empty when there is none.
    QJsonObject findDevice(const std::vector<std::string>& list, const std::string& id) const {
        // The text search avoids parsing every device, but the text can also match a nested id.
        // For "S1" it hits a device whose assigned server is S1; the parsed object's own id then
        // differs and the search goes on.
        const std::string needle = R"("id":")" + id + "\"";
        for (const std::string& device : list)
            if (device.find(needle) != std::string::npos) {
                QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(device)).object();
                if (o.value("id").toString().toStdString() == id)
                    return o;
            }
        return {};
    }

    // The relationship routes; false when `sub` is none of them.
    bool relationshipRoute(const httplib::Request& req, httplib::Response& res, const std::string& api,
                           const std::string& collection, const std::string& id, const std::string& sub,
                           const std::vector<std::string>& list) {
        if (collection == "orgDevices" && sub == "relationships/assignedServer") {
            const QJsonObject device = findDevice(list, id);
            if (device.isEmpty()) {
                json(res, 404, R"({"errors":[{"status":"404"}]})");
                return true;
            }
            // A device without a server is still a found device: the answer is 200 with
            // "data":null, while the "assignedServer" route answers 404 in that case.
            const std::string serverID = serverOf(device);
            const std::string self = origin() + req.path;
            const std::string related = origin() + api + "/orgDevices/" + id + "/assignedServer";
            json(res, 200,
                 R"({"data":)" +
                     (serverID.empty() ? std::string("null") : R"({"type":"mdmServers","id":")" + serverID + R"("})") +
                     R"(,"links":{"self":")" + self + R"(","related":")" + related + R"("}})");
            return true;
        }
        if (collection == "mdmServers" && sub == "relationships/devices") {
            if (!serverListed(id)) {
                json(res, 404, R"({"errors":[{"status":"404"}]})");
                return true;
            }
            // The matching ids are collected before paging, so `cursor` counts devices of this
            // server and not positions in the whole list.
            std::vector<std::string> ids;
            for (const std::string& resource : list) {
                const QJsonObject device = QJsonDocument::fromJson(QByteArray::fromStdString(resource)).object();
                if (serverOf(device) == id)
                    ids.push_back(device.value("id").toString().toStdString());
            }
            const size_t cursor = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;
            // With 250 ids and pages of 100, cursor 200 gives end 250, and no "next" link follows.
            // A cursor past the end gives an empty page.
            const size_t end = std::min(ids.size(), cursor + size_t(pageSize));
            std::string body = R"({"data":[)";
            for (size_t i = cursor; i < end; ++i)
                body += (i > cursor ? "," : "") + std::string(R"({"type":"orgDevices","id":")") + ids[i] + R"("})";
            body += R"(],"links":{"self":")" + origin() + req.path + "\"";
            if (end < ids.size())
                body += R"(,"next":")" + origin() + req.path + "?cursor=" + std::to_string(end) + "\"";
            body += "}}";
            json(res, 200, body);
            return true;
        }
        return false;
    }
    // ---- end device shapes ----

    // ---- Apple's documented shapes ----
    std::map<std::string, std::string> coverage; // device id -> JSON array of coverage resources
    // ---- end Apple's documented shapes ----

    // ---- Answer size ----
    std::atomic<std::size_t> streamedSent{0};
    // ---- end answer size ----

    // ---- Slow and broken peers ----
    int endlessPageSize = 0;
    // When false, each page repeats the same ids; when true, the numbering goes on from the
    // cursor.
    bool endlessFreshIds = false;
    // Stays true after releaseHeld, so held replies taken later pass at once, until script queues
    // another held one.
    bool heldReleased = false;

    // Closes the connection the request came on, before a byte of the answer: found among the process's
    // sockets by its two ends, since the server library does not hand out its sockets.
    void dropConnectionOf(const httplib::Request& req) const {
        DIR* fds = opendir("/proc/self/fd");
        if (!fds)
            return;
        // Entries are named after the descriptor numbers. "." and ".." convert to 0 and are
        // skipped together with the three standard streams.
        while (const dirent* entry = readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            if (fd <= 2)
                continue;
            sockaddr_in local{}, peer{};
            socklen_t localSize = sizeof local, peerSize = sizeof peer;
            // Files and pipes fail the first call, and the listening socket, which has no peer,
            // fails the second, so only connected IPv4 sockets get past here.
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
                getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || local.sin_family != AF_INET)
                continue;
            // The client may live in this same process, so both ends of the connection can turn
            // up. With the server on port 4000 and the client on 50000, only the server's end has
            // 4000 as local and 50000 as peer. The socket is shut down and not closed, because the
            // server library still owns the descriptor and will close it.
            if (ntohs(local.sin_port) == port && ntohs(peer.sin_port) == req.remote_port)
                ::shutdown(fd, SHUT_RDWR);
        }
        closedir(fds);
    }
    // ---- end slow and broken peers ----

    std::map<std::string, std::deque<Reply>> scripted; // "METHOD path"

    // ---- per-client device lists (several organizations on one peer)
    std::string lastClientId;                                      // of the last token request checked
    std::map<std::string, std::string> tokenClients;               // token -> client id
    std::map<std::string, std::vector<std::string>> clientDevices; // client id -> its own device list
    // The device list the bearer token's client sees: its own when it has one, else the shared one.
    const std::vector<std::string>& devicesFor(const httplib::Request& req) const {
        // A request without a known token, possible when bearer tokens are not required, gets the
        // shared list.
        const std::string auth = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (auth.rfind(prefix, 0) == 0) {
            auto client = tokenClients.find(auth.substr(prefix.size()));
            if (client != tokenClients.end()) {
                auto own = clientDevices.find(client->second);
                // A list that was set but is empty still counts as the client's own: it then sees
                // no devices, not the shared ones.
                if (own != clientDevices.end())
                    return own->second;
            }
        }
        return devices;
    }
    // ---- end of per-client device lists
    std::vector<LoggedRequest> log;

    // Has no trailing slash, so paths that begin with one can be appended directly. The address is
    // complete only after start has chosen the port.
    std::string origin() const { return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port); }

    // Waits up to `ms`, or until the server stops. Returns false when stopped.
    bool pause(int ms) {
        std::unique_lock lock(mutex);
        // wait_for returns the condition's value, true when stopped, hence the negation. The mutex
        // is released during the wait, so other requests are answered meanwhile.
        return !stopping.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped; });
    }

    // Turns a scripted reply into a response. `held` only delays and combines with every other
    // kind; after it the first match wins, in the order hang, streamed, announced or trickled,
    // truncated, chunked, plain. The content providers run after this method has returned, so they
    // hold copies or shared pointers and never refer to `reply`.
    void send(httplib::Response& res, const Reply& reply) {
        // ---- Slow and broken peers ----
        if (reply.held) {
            // There is no time limit here: the reply waits for releaseHeld or stop.
            std::unique_lock lock(mutex);
            stopping.wait(lock, [this] { return stopped || heldReleased; });
        }
        // ---- end slow and broken peers ----
        if (reply.hang) {
            std::unique_lock lock(mutex);
            // The condition ignores `heldReleased`, so releaseHeld does not end a hang; only stop
            // or the 60 seconds do, and the client then gets a 503.
            stopping.wait_for(lock, std::chrono::seconds(60), [this] { return stopped; });
            res.status = 503;
            return;
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        // ---- Answer size ----
        if (reply.streamedBytes > 0) {
            const std::size_t total = reply.streamedBytes;
            const bool gzip = reply.gzip;
            const Reply::GzipBlocks blocks = reply.gzipBlocks;
            const bool holdBody = reply.holdBody;
            if (gzip)
                res.set_header("Content-Encoding", "gzip");
            // The JSON:API type, which the server library does not compress: the client sees every byte.
            streamedSent = 0;
            // How much of the answer's text has gone out (before any compression).
            const auto produced = std::make_shared<std::size_t>(0);
            // One compressor serves the whole answer, so that its pieces form a single gzip
            // stream. It is shared by pointer because the provider has to be copyable and
            // GzipStream is not.
            const auto tight =
                gzip && blocks == Reply::GzipBlocks::Tight ? std::make_shared<GzipStream>(Z_BEST_COMPRESSION) : nullptr;
            res.set_chunked_content_provider(
                "application/vnd.api+json",
                [this, total, gzip, blocks, holdBody, produced, tight](size_t offset, httplib::DataSink& sink) {
                    // The text opens a JSON array and goes on with spaces. The array is never
                    // closed, so the client cannot finish parsing it however much it reads.
                    static const std::string head = R"({"data":[)";
                    if (offset == 0 && holdBody) {
                        // The headers have gone out before the first piece of the body is asked for.
                        std::unique_lock lock(mutex);
                        stopping.wait(lock, [this] { return stopped || heldReleased; });
                    }
                    // The end is judged by the text produced and not by `offset`, which counts the
                    // encoded bytes sent and can be far smaller when the text is compressed.
                    if (*produced >= total) {
                        sink.done();
                        return true;
                    }
                    const bool first = *produced == 0;
                    // resize pads the piece with spaces, or cuts it at the end of the text. The
                    // 60,000 limit keeps a gzip piece below the 65,535 bytes a stored block can
                    // hold; a total of 100,000 then goes out as 60,000 and 40,000.
                    std::string chunk = first ? head : std::string();
                    chunk.resize(std::min<std::size_t>(gzip ? 60'000 : 64 * 1024, total - *produced), ' ');
                    *produced += chunk.size();
                    // `produced` already includes this piece, so the compressor is told to finish
                    // the stream exactly on the last one. The stored form never ends its stream,
                    // and the broken form sends 64 KiB per step whatever the size of the text.
                    if (gzip && blocks == Reply::GzipBlocks::Stored)
                        chunk = storedGzipBlock(chunk, first);
                    else if (gzip && blocks == Reply::GzipBlocks::Tight)
                        chunk = tight->compress(chunk, *produced >= total);
                    else if (gzip)
                        chunk = brokenGzipBlock(64 * 1024, first);
                    if (!sink.write(chunk.data(), chunk.size()))
                        return false; // the client has gone
                    // Counts bytes as they were written to the connection, after any encoding, and
                    // only those the sink accepted.
                    streamedSent += chunk.size();
                    return true;
                });
            return;
        }
        // ---- end answer size ----
        // ---- Slow and broken peers ----
        if (reply.announcedBytes > 0 || reply.trickleMs > 0) {
            // A reply that only announces a length still trickles, at one byte every 50 ms.
            const int interval = reply.trickleMs > 0 ? reply.trickleMs : 50;
            const auto body = std::make_shared<std::string>(reply.body);
            // This becomes the Content-Length. Without an announced size the body alone is sent,
            // merely slowly.
            const std::size_t length = reply.announcedBytes > 0 ? reply.announcedBytes : body->size();
            res.set_content_provider(length, "application/vnd.api+json",
                                     [this, body, interval](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The first byte goes out at once and each later one
                                         // waits. When the server stops, pause returns false and
                                         // the answer is broken off, so stop does not have to wait
                                         // for the rest.
                                         if (offset > 0 && !pause(interval))
                                             return false;
                                         // Past the body the answer is filled with spaces. The
                                         // body "{}" with 10 bytes announced is sent as its two
                                         // characters and eight spaces, with nine pauses between
                                         // them.
                                         const char byte = offset < body->size() ? (*body)[offset] : ' ';
                                         return sink.write(&byte, 1); // false once the client has gone
                                     });
            return;
        }
        // ---- end slow and broken peers ----
        if (reply.truncated) {
            auto body = std::make_shared<std::string>(reply.body);
            // The announced length is 100 bytes more than will ever be sent, so the client sees
            // the connection end in the middle of the answer.
            res.set_content_provider(body->size() + 100, "application/json",
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset < body->size())
                                             sink.write(body->data() + offset, body->size() - offset);
                                         return offset < body->size(); // the second call fails: the peer closes
                                     });
            return;
        }
        if (reply.chunked) {
            const auto body = std::make_shared<std::string>(reply.body);
            // Without a known length the client learns the end only from the closing chunk, which
            // sink.done() sends.
            res.set_chunked_content_provider("application/vnd.api+json",
                                             [body](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // Each call sends one piece, and `offset` tells
                                                 // where the next one begins: 20,000 bytes go out as
                                                 // 16,384 and 3,616.
                                                 const size_t size = std::min<size_t>(16 * 1024, body->size() - offset);
                                                 return sink.write(body->data() + offset, size);
                                             });
            return;
        }
        if (!reply.body.empty())
            // A body already encoded goes in a type the server library does not compress again.
            res.set_content(reply.body,
                            res.has_header("Content-Encoding") ? "application/vnd.api+json" : "application/json");
    }

    // The JSON:API media type, which the server library does not compress: tests and the benchmark
    // measure the client, not gzip.
    static void json(httplib::Response& res, int status, const std::string& body) {
        res.status = status;
        res.set_content(body, "application/vnd.api+json");
    }

    // Returns the first thing wrong with a token request, or an empty string when it is accepted.
    // The reason reaches the test through lastTokenRejection; the client is told only
    // "invalid_client". It compares text exactly, down to field order and JSON layout, so another
    // valid encoding of the same request is refused too.
    std::string checkTokenRequest(const httplib::Request& req) {
        // The whole value has to match, apart from case; a charset parameter is refused.
        if (lower(req.get_header_value("Content-Type")) != "application/x-www-form-urlencoded")
            return "content type";
        if (req.has_header("Authorization"))
            return "authorization header on the token request";
        const auto fields = split(req.body, '&');
        static const char* names[] = {"grant_type", "client_id", "client_assertion_type", "client_assertion", "scope"};
        if (fields.size() != 5)
            return "form does not have five fields";
        std::map<std::string, std::string> form;
        for (size_t i = 0; i < 5; ++i) {
            // Only the first '=' separates name and value, so a value may contain more of them.
            // The fields have to come in the order of `names`, and the reason counts them from 1.
            const size_t eq = fields[i].find('=');
            if (eq == std::string::npos || formDecode(fields[i].substr(0, eq)) != names[i])
                return std::string("field ") + std::to_string(i + 1) + " is not " + names[i];
            form[names[i]] = formDecode(fields[i].substr(eq + 1));
        }
        // Kept before the values are checked, so a test can look at them after a rejection as
        // well. A form with wrong fields returns earlier and leaves the previous ones in place.
        lastScope = form["scope"];
        lastAssertion = form["client_assertion"];
        lastClientId = form["client_id"];
        if (form["grant_type"] != "client_credentials")
            return "grant_type";
        if (form["client_assertion_type"] != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer")
            return "client_assertion_type";
        if (form["scope"] != "business.api" && form["scope"] != "school.api")
            return "scope";
        auto client = clients.find(form["client_id"]);
        if (client == clients.end())
            return "unknown client";

        const auto parts = split(form["client_assertion"], '.');
        if (parts.size() != 3)
            return "assertion is not three parts";
        const auto header = base64UrlStrict(parts[0]);
        const auto claims = base64UrlStrict(parts[1]);
        const auto signature = base64UrlStrict(parts[2]);
        if (!header || !claims || !signature)
            return "assertion part is not unpadded base64url";
        // The decoded header is compared as text, so the order of its members and the absence of
        // spaces count too.
        const std::string expectedHeader = R"({"alg":"ES256","kid":")" + client->second.keyId + R"(","typ":"JWT"})";
        if (header->toStdString() != expectedHeader)
            return "header " + header->toStdString();
        // A parsed QJsonObject does not keep the order in which the members were written, so the
        // order is read from the raw text below, and only the values come from this object.
        const QJsonObject c = QJsonDocument::fromJson(*claims).object();
        static const QStringList order{"sub", "aud", "iat", "exp", "jti", "iss"};
        QStringList keysInOrder;
        // Matches a quoted word directly followed by a colon. In {"sub":"a","aud":"b"} it finds
        // sub and aud and passes over the values.
        static const QRegularExpression key(QStringLiteral(R"re("(\w+)":)re"));
        for (auto it = key.globalMatch(QString::fromUtf8(*claims)); it.hasNext();)
            keysInOrder << it.next().captured(1);
        if (keysInOrder != order)
            return "claims order " + keysInOrder.join(',').toStdString();
        // The parser gives "/" for both "/" and "\/", so the escaped form can be seen only in the
        // raw text.
        if (!claims->contains("\\/"))
            return "slashes in the audience are not escaped";
        if (c.value("sub").toString().toStdString() != client->second.clientId)
            return "sub";
        if (c.value("iss").toString().toStdString() != client->second.teamId)
            return "iss";
        // The expected audience includes this server's port, so an assertion made for another
        // instance is refused.
        if (c.value("aud").toString().toStdString() != origin() + kTokenPath)
            return "aud " + c.value("aud").toString().toStdString();
        // Both have to be JSON numbers; digits in a string do not pass. The difference must be
        // exactly 15,552,000 seconds, which is 180 days of 86,400.
        if (!c.value("iat").isDouble() || !c.value("exp").isDouble() ||
            c.value("exp").toInteger() - c.value("iat").toInteger() != 15552000)
            return "iat/exp";
        // Upper-case digits only: the same UUID in lower case is refused.
        static const QRegularExpression uuid(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        if (!uuid.match(c.value("jti").toString()).hasMatch())
            return "jti";
        // The signature covers the first two parts exactly as they were sent, still encoded,
        // joined by the dot.
        if (!verifyEs256(client->second.publicKeyPem, parts[0] + "." + parts[1], *signature))
            return "signature";
        return {};
    }

    // Entry point for every request, called on the server library's threads. The mutex is held
    // from the log entry until the answer is made, so requests are handled one at a time, except
    // while a scripted reply is being sent or waited for.
    void handle(const httplib::Request& req, httplib::Response& res) {
        LoggedRequest entry;
        entry.at = std::chrono::steady_clock::now();
        entry.method = req.method;
        entry.path = req.path;
        // Built from the decoded parameters, so it can differ from the text that was sent;
        // `target` keeps that text.
        for (const auto& [name, value] : req.params)
            entry.query += (entry.query.empty() ? "" : "&") + name + "=" + value;
        for (const auto& [name, value] : req.headers)
            entry.headers.emplace(lower(name), value);
        entry.body = req.body;
        entry.target = req.target;

        std::unique_lock lock(mutex);
        // Logged before any check, so refused requests appear in the log as well.
        log.push_back(entry);
        const std::string routeKey = req.method + " " + req.path;
        const bool isToken = req.path == kTokenPath;

        if (!isToken && requireBearer) {
            const std::string auth = req.get_header_value("Authorization");
            const std::string prefix = "Bearer ";
            // The prefix is compared with its case. Anything else, or an unknown token, ends up as
            // tokens.end(), which the next condition tests before it reads an expiry.
            auto found = auth.rfind(prefix, 0) == 0 ? tokens.find(auth.substr(prefix.size())) : tokens.end();
            if (found == tokens.end() || found->second < std::chrono::steady_clock::now()) {
                json(res, 401, R"({"errors":[{"status":"401","code":"UNAUTHORIZED"}]})");
                return;
            }
        }

        // Scripts come after the bearer check: a request with a missing or expired token gets its
        // 401 without using up a queued reply.
        auto script = scripted.find(routeKey);
        if (script != scripted.end() && !script->second.empty()) {
            // Copied, because pop_front destroys the original. Taking it out under the lock gives
            // each of several simultaneous requests a reply of its own.
            const Reply reply = script->second.front();
            script->second.pop_front();
            // ---- Slow and broken peers ----
            if (reply.dropConnection) {
                dropConnectionOf(req);
                return;
            }
            // ---- end slow and broken peers ----
            if (isToken && reply.status == 200 && reply.body.empty()) {
                // A scripted plain 200 on the token route still issues a real token, once a held one is let go.
                if (reply.held)
                    stopping.wait(lock, [this] { return stopped || heldReleased; });
            } else {
                // send may lock the mutex itself and may wait for a long time; keeping the lock
                // would deadlock it and block every other request.
                lock.unlock();
                send(res, reply);
                return;
            }
        }

        if (isToken) {
            if (req.method != "POST") {
                json(res, 405, "{}");
                return;
            }
            lastRejection = checkTokenRequest(req);
            if (!lastRejection.empty()) {
                json(res, 401, R"({"error":"invalid_client"})");
                return;
            }
            // The token has no meaning of its own; it is valid because it is entered in `tokens`.
            const std::string token = "fake-" + randomHex(16);
            tokens[token] = std::chrono::steady_clock::now() + std::chrono::seconds(tokenLifetime);
            issued.push_back(token);
            // checkTokenRequest set lastClientId under this same lock, so it belongs to the
            // request being answered. devicesFor uses the entry to find the client's list.
            tokenClients[token] = lastClientId;
            json(res, 200,
                 R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":)" +
                     std::to_string(tokenLifetime) + "}");
            return;
        }
        builtIn(req, res);
    }

    // Answers from the stored JSON, with the mutex held by handle. Each branch returns once it has
    // answered, and whatever falls through to the end gets a 404.
    void builtIn(const httplib::Request& req, httplib::Response& res) {
        // Static, so it is compiled once. For
        // /school/v1/orgDevices/D1/relationships/assignedServer the groups are "/school",
        // "orgDevices", "D1" and "relationships/assignedServer"; a group that took no part reads
        // as an empty string.
        static const std::regex route(
            R"(^(/school)?/v1/(orgDevices|mdmServers|orgDeviceActivities)(?:/([^/]+)(?:/(relationships/\w+|\w+))?)?$)");
        std::smatch m;
        if (!std::regex_match(req.path, m, route)) {
            json(res, 404, R"({"errors":[{"status":"404"}]})");
            return;
        }
        const std::string collection = m[2];
        const std::string id = m[3];
        const std::string sub = m[4];
        if (collection == "orgDeviceActivities" && req.method == "POST" && id.empty()) {
            // ---- device activities (assignment operations)
            QJsonObject activity;
            // Stored even when empty, so an accepted activity clears the reason left by an earlier
            // one.
            lastActivityRejection = checkActivity(req, &activity);
            if (!lastActivityRejection.empty()) {
                json(res, 400, R"({"errors":[{"status":"400","code":"PARAMETER_ERROR.INVALID"}]})");
                return;
            }
            if (applyActivities)
                applyActivity(activity);
            // ---- end device activities
            json(res, 201, R"({"data":{"type":"orgDeviceActivities","id":"activity-)" + randomHex(4) + R"("}})");
            return;
        }
        // Creating an activity was the one request that may change something; from here on
        // everything only reads.
        if (req.method != "GET") {
            json(res, 405, "{}");
            return;
        }
        if (collection == "mdmServers" && id.empty()) {
            json(res, 200, R"({"data":)" + servers + "}");
            return;
        }
        // Hides the member of the same name, so that every route below sees the list that belongs
        // to this client.
        const std::vector<std::string>& devices = devicesFor(req);
        const std::string api = m[1].str() + "/v1";
        if (relationshipRoute(req, res, api, collection, id, sub, devices))
            return;
        // ---- Slow and broken peers ----
        if (collection == "orgDevices" && id.empty() && endlessPageSize > 0) {
            const size_t cursor = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;
            std::string body = R"({"data":[)";
            for (int i = 0; i < endlessPageSize; ++i) {
                // With pages of 2 and cursor 2, fresh ids give E3 and E4, otherwise E1 and E2 come
                // again. The "next" link below is written unconditionally, so a client that just
                // follows links never reaches an end.
                const size_t n = (endlessFreshIds ? cursor : 0) + size_t(i) + 1;
                body += (i > 0 ? "," : "") + deviceResource("E" + std::to_string(n), "ESER" + std::to_string(n));
            }
            body += R"(],"links":{"next":")" + origin() + m[1].str() +
                    "/v1/orgDevices?cursor=" + std::to_string(cursor + size_t(endlessPageSize)) + R"("}})";
            json(res, 200, body);
            return;
        }
        // ---- end slow and broken peers ----
        if (collection == "orgDevices" && id.empty()) {
            const size_t cursor = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;
            std::string body = R"({"data":[)";
            // The cursor is the index of the first device on the page. With 5 devices and pages of
            // 2, the pages start at 0, 2 and 4, and the last carries no link because end equals 5.
            const size_t end = std::min(devices.size(), cursor + size_t(pageSize));
            for (size_t i = cursor; i < end; ++i)
                body += (i > cursor ? "," : "") + servedAt(devices, i, api);
            body += "]";
            if (end < devices.size())
                body += R"(,"links":{"next":")" + origin() + m[1].str() +
                        "/v1/orgDevices?cursor=" + std::to_string(end) + R"("})";
            body += "}";
            json(res, 200, body);
            return;
        }
        if (collection == "orgDevices" && sub == "assignedServer") {
            std::pair<std::string, std::string> server;
            // An explicit assignment answers even for a device that is in no list. Otherwise the
            // device's own JSON is asked; an unknown device gives an empty object and so normally
            // no listed server, which ends in the 404.
            if (auto it = assigned.find(id); it != assigned.end()) {
                server = it->second;
            } else if (const std::string given = serverOf(findDevice(devices, id)); serverListed(given)) {
                server = {given, serverName(given)}; // a device given with a listed server, as the API knows it
            } else {
                json(res, 404, R"({"errors":[{"status":"404"}]})");
                return;
            }
            json(res, 200,
                 R"({"data":{"type":"mdmServers","id":")" + server.first + R"(","attributes":{"serverName":")" +
                     server.second + R"("}}})");
            return;
        }
        // ---- Apple's documented shapes ----
        if (collection == "orgDevices" && sub == "appleCareCoverage") {
            // A device without an entry goes on to the 404 at the end, while one with an empty
            // list is answered with 200 and "[]".
            if (auto it = coverage.find(id); it != coverage.end()) {
                json(res, 200, R"({"data":)" + it->second + R"(,"links":{"self":")" + origin() + req.path + R"("}})");
                return;
            }
        }
        // ---- end Apple's documented shapes ----
        if (collection == "orgDevices" && sub.empty()) {
            const std::string needle = R"("id":")" + id + "\"";
            for (const std::string& device : devices)
                if (device.find(needle) != std::string::npos) {
                    json(res, 200, R"({"data":)" + served(device, api) + "}");
                    return;
                }
        }
        // Reached for an unknown device and for collections or subresources that have no route
        // above.
        json(res, 404, R"({"errors":[{"status":"404"}]})");
    }
};

FakeApiServer::FakeApiServer() : d(std::make_unique<State>()) {}

// stop returns at once when it has already run, so calling it before destruction does no harm.
FakeApiServer::~FakeApiServer() {
    stop();
}

// Brings the server up and returns only when it accepts connections. A server already put in place
// by startTls is kept; otherwise a plain HTTP one is made.
void FakeApiServer::start() {
    if (!d->server)
        d->server = std::make_unique<httplib::Server>();
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { d->handle(req, res); };
    // One pattern takes every path, so requests to unknown addresses also reach handle and are
    // logged, instead of getting the library's own 404.
    d->server->Get(".*", handler);
    d->server->Post(".*", handler);
    d->server->Put(".*", handler);
    d->server->Delete(".*", handler);
    // The system picks a free port, so several servers can run side by side. It has to be known
    // before the thread starts, since handlers build links from it.
    d->port = d->server->bind_to_any_port("127.0.0.1");
    if (d->port <= 0)
        throw std::runtime_error("fake API server could not bind");
    d->thread = std::thread([this] { d->server->listen_after_bind(); });
    // Listening begins on the other thread; without this wait a client could connect too early.
    while (!d->server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Does everything HTTPS needs before it calls start: makes a certificate, installs an HTTPS server
// and lets this process trust the certificate.
void FakeApiServer::startTls() {
    const LoopbackCertificate made = generateLoopbackCertificate();
    // These arrays own the bytes that the BIOs below read in place. Declared first, they are
    // destroyed last.
    const QByteArray certificatePem = made.certificatePem.toLatin1();
    const QByteArray keyPem = made.keyPem.toLatin1();
    std::unique_ptr<BIO, decltype(&BIO_free)> certificateIn(
        BIO_new_mem_buf(certificatePem.data(), certificatePem.size()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyIn(BIO_new_mem_buf(keyPem.data(), keyPem.size()), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // The server's TLS context takes its own references to certificate and key, so the local
    // owners may let go at the end of this function.
    auto server = std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
    if (!server->is_valid())
        throw std::runtime_error("fake API server could not set up TLS");
    // Registered before listening begins, so no handshake is missed. The pointer stays valid
    // because the State is on the heap and owned by this object.
    SSL_CTX_set_client_hello_cb(server->ssl_context(), &State::noteClientHello, d.get());
    d->server = std::move(server);
    d->tls = true;
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    // The default configuration belongs to the whole process, so the previous one is kept for stop
    // to put back.
    d->untrustedDefault = trusting;
    trusting.addCaCertificate(QSslCertificate(certificatePem));
    QSslConfiguration::setDefaultConfiguration(trusting);
    // Finds d->server already set and starts that one.
    start();
}

std::vector<std::vector<std::string>> FakeApiServer::tlsHandshakes() const {
    std::lock_guard lock(d->mutex);
    return d->handshakes;
}

// The order matters: first the flag and the signal, so that waiting replies give up, then the
// library's stop, then the join. Joining first would wait for replies that nothing wakes.
void FakeApiServer::stop() {
    {
        // The lock ends with this block. Handlers need the mutex to finish, so holding it across
        // the join would deadlock.
        std::lock_guard lock(d->mutex);
        if (d->stopped)
            return;
        d->stopped = true;
    }
    d->stopping.notify_all();
    if (d->server)
        d->server->stop();
    if (d->thread.joinable())
        d->thread.join();
    // Put back only after the thread has ended. The exchange also empties the optional, so the
    // saved configuration is used just once.
    if (d->untrustedDefault)
        QSslConfiguration::setDefaultConfiguration(*std::exchange(d->untrustedDefault, std::nullopt));
}

int FakeApiServer::port() const {
    return d->port;
}
std::string FakeApiServer::origin() const {
    return d->origin();
}

// Useful only after start, since the port is 0 before. Both API addresses share one token address.
ApiEndpoints FakeApiServer::endpoints() const {
    const QString o = QString::fromStdString(origin());
    return {QUrl(o + "/v1"), QUrl(o + "/school/v1"), QUrl(o + kTokenPath)};
}

void FakeApiServer::addClient(Client client) {
    std::lock_guard lock(d->mutex);
    // std::move is only a cast here; the key is read before the assignment empties `client`. A
    // second client with the same id replaces the first.
    d->clients[client.clientId] = std::move(client);
}

// Applies to tokens issued from now on; those already out keep their expiry.
void FakeApiServer::setTokenLifetime(int seconds) {
    std::lock_guard lock(d->mutex);
    d->tokenLifetime = seconds;
}

// In the order of issue, with expired tokens still included.
std::vector<std::string> FakeApiServer::issuedTokens() const {
    std::lock_guard lock(d->mutex);
    return d->issued;
}

std::string FakeApiServer::lastTokenRejection() const {
    std::lock_guard lock(d->mutex);
    return d->lastRejection;
}

std::string FakeApiServer::lastScope() const {
    std::lock_guard lock(d->mutex);
    return d->lastScope;
}

std::string FakeApiServer::lastAssertion() const {
    std::lock_guard lock(d->mutex);
    return d->lastAssertion;
}

// Replaces the shared list, which serves every client without a list of its own.
void FakeApiServer::setDevices(std::vector<std::string> deviceResources, int pageSize) {
    std::lock_guard lock(d->mutex);
    d->devices = std::move(deviceResources);
    // At least one, because a page of zero devices would link to its own cursor forever.
    d->pageSize = std::max(pageSize, 1);
    // A new list of the same length would otherwise be answered with the old texts, since the
    // cache compares only sizes.
    d->servedForms.clear();
}

void FakeApiServer::setDevicesForClient(const std::string& clientId, std::vector<std::string> deviceResources) {
    std::lock_guard lock(d->mutex);
    d->clientDevices[clientId] = std::move(deviceResources);
    d->servedForms.clear();
}

// ---- device shapes ----
void FakeApiServer::setDeviceShape(DeviceShape shape) {
    std::lock_guard lock(d->mutex);
    d->shape = shape;
    d->servedForms.clear();
}
// ---- end device shapes ----

void FakeApiServer::setServers(std::string serverResourcesArray) {
    // The cached device forms can stay: they take server ids from the device's JSON and not from
    // this list.
    std::lock_guard lock(d->mutex);
    d->servers = std::move(serverResourcesArray);
}

// Changes what the server relationship routes answer, and leaves the device's own JSON as it was.
// The server does not have to be in the server list.
void FakeApiServer::setAssignedServer(const std::string& deviceID, const std::string& serverID,
                                      const std::string& serverName) {
    std::lock_guard lock(d->mutex);
    d->assigned[deviceID] = {serverID, serverName};
}

// With the check off, a request that carries a known token still gets that client's device list.
void FakeApiServer::setRequireBearer(bool on) {
    std::lock_guard lock(d->mutex);
    d->requireBearer = on;
}

void FakeApiServer::script(const std::string& method, const std::string& path, Reply reply) {
    script(method, path, std::vector<Reply>{std::move(reply)});
}

// Adds to the replies already queued for this method and path, query excluded. Each is used once
// and in order; when the queue is empty the built-in answers return.
void FakeApiServer::script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(d->mutex);
    auto& queue = d->scripted[method + " " + path];
    for (auto& reply : replies) {
        // Arms the hold again after an earlier releaseHeld, which would otherwise let the new
        // reply through at once.
        if (reply.held || reply.holdBody)
            d->heldReleased = false;
        queue.push_back(std::move(reply));
    }
}

std::vector<FakeApiServer::LoggedRequest> FakeApiServer::requests() const {
    std::lock_guard lock(d->mutex);
    return d->log;
}

// Takes no lock itself, because requests() does so and a second lock on the same thread would
// deadlock.
QStringList FakeApiServer::requestLines() const {
    QStringList lines;
    for (const LoggedRequest& r : requests())
        lines << QString::fromStdString(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return lines;
}

// `path` is compared without the query, so all pages of one list match the same path.
std::vector<FakeApiServer::LoggedRequest> FakeApiServer::requests(const std::string& method,
                                                                  const std::string& path) const {
    std::lock_guard lock(d->mutex);
    std::vector<LoggedRequest> out;
    for (const auto& entry : d->log)
        if (entry.method == method && entry.path == path)
            out.push_back(entry);
    return out;
}

int FakeApiServer::count(const std::string& method, const std::string& path) const {
    return int(requests(method, path).size());
}

// Forgets only the logged requests; tokens, scripts and devices stay.
void FakeApiServer::clearLog() {
    std::lock_guard lock(d->mutex);
    d->log.clear();
}

// ---- device activities (assignment operations)
std::string FakeApiServer::lastActivityRejection() const {
    std::lock_guard lock(d->mutex);
    return d->lastActivityRejection;
}

void FakeApiServer::setApplyActivities(bool on) {
    std::lock_guard lock(d->mutex);
    d->applyActivities = on;
}
// ---- end device activities

std::string FakeApiServer::deviceResource(const std::string& id, const std::string& serial,
                                          const std::string& serverId) {
    // This text leaves its outer brace open, and the "}}" at the very end closes it together with
    // the resource. Arguments are inserted without JSON escaping, so they must not contain quotes
    // or backslashes.
    std::string relationships = R"("relationships":{"assignedServer":{"links":{"self":"x"}})";
    if (!serverId.empty())
        relationships =
            R"("relationships":{"assignedServer":{"data":{"type":"mdmServers","id":")" + serverId + R"("}})";
    // The status is "ASSIGNED" even without a server id; serverOf then finds no id in the JSON and
    // reports no server.
    return R"({"type":"orgDevices","id":")" + id + R"(","attributes":{"serialNumber":")" + serial +
           R"(","addedToOrgDateTime":"2024-03-01T10:20:30.123Z","updatedDateTime":"2024-03-02T10:20:30Z",)"
           R"("deviceModel":"iPad Air 11-inch (M2) Wi-Fi","productFamily":"iPad","productType":"iPad14,8",)"
           R"("deviceCapacity":"128GB","partNumber":"MUWD3LL/A","orderNumber":"ORDER-)" +
           id +
           R"(","color":"SPACE GRAY","status":"ASSIGNED","orderDateTime":"2024-02-20T08:00:00Z",)"
           R"("imei":["356789012345678"],"meid":[],"eid":"89049032000001000000123456789012",)"
           R"("purchaseSourceId":"1234567","purchaseSourceType":"RESELLER",)"
           R"("wifiMacAddress":"a4c3f0112233","bluetoothMacAddress":"a4c3f0112234","ethernetMacAddress":null,)"
           R"("activationLockStatus":"OFF","description":"Classroom tablet"},)" +
           relationships + "}}";
}

// Makes the array text that setServers expects; no pairs give "[]". Names go in unescaped.
std::string FakeApiServer::serverResources(const std::vector<std::pair<std::string, std::string>>& idsAndNames) {
    std::string body = "[";
    for (size_t i = 0; i < idsAndNames.size(); ++i)
        body += (i ? "," : "") + std::string(R"({"type":"mdmServers","id":")") + idsAndNames[i].first +
                R"(","attributes":{"serverName":")" + idsAndNames[i].second + R"(","serverType":"MDM"}})";
    return body + "]";
}

// ---- Apple's documented shapes ----

void FakeApiServer::setCoverage(const std::string& deviceID, const std::vector<std::string>& coverageResources) {
    std::string array = "[";
    for (size_t i = 0; i < coverageResources.size(); ++i)
        array += (i ? "," : "") + coverageResources[i];
    array += "]";
    // Taken only for the store, as the text above is built from the arguments alone.
    std::lock_guard lock(d->mutex);
    d->coverage[deviceID] = array;
}

std::string FakeApiServer::coverageResource(const std::string& id, const std::string& status,
                                            const std::string& endDateTime, bool canceled,
                                            const std::string& description) {
    // An empty end date becomes a JSON null without quotes, any other one a quoted string.
    const std::string end = endDateTime.empty() ? "null" : "\"" + endDateTime + "\"";
    return R"({"type":"appleCareCoverage","id":")" + id + R"(","attributes":{"description":")" + description +
           R"(","status":")" + status + R"(","startDateTime":"2024-04-17T00:00:00Z","endDateTime":)" + end +
           R"(,"isRenewable":false,"isCanceled":)" + (canceled ? "true" : "false") +
           R"(,"contractCancelDateTime":null,"agreementNumber":null,"paymentType":"PAID_UP_FRONT"}})";
}

std::string FakeApiServer::deviceResourceWithImeis(const std::string& id, const std::string& serial,
                                                   const std::vector<std::string>& imeis) {
    std::string list = "[";
    // Every number is quoted, with a comma before all but the first, so "1" and "2" give
    // ["1","2"], and no numbers give an empty array.
    for (size_t i = 0; i < imeis.size(); ++i)
        list += (i ? ",\"" : "\"") + imeis[i] + "\"";
    list += "]";
    std::string resource = deviceResource(id, serial);
    // Has to match the text in deviceResource exactly. If that text changes and this does not,
    // find returns npos and replace throws.
    const std::string from = R"("imei":["356789012345678"])";
    resource.replace(resource.find(from), from.size(), "\"imei\":" + list);
    return resource;
}

// ---- end Apple's documented shapes ----

// ---- Answer size ----

std::string FakeApiServer::gzipped(const std::string& text) {
    // One call with `last` set gives a complete stream, ready to be used as the body of a scripted
    // reply.
    return GzipStream(Z_DEFAULT_COMPRESSION).compress(text, true);
}

std::string FakeApiServer::deflated(const std::string& text, bool raw) {
    return GzipStream(Z_DEFAULT_COMPRESSION, raw ? -15 : 15).compress(text, true);
}

// Needs no lock because the counter is atomic, so it can be read while an answer is still going
// out. It starts again at zero with each streamed answer.
std::size_t FakeApiServer::streamedBytesSent() const {
    return d->streamedSent.load();
}

// ---- end answer size ----

// ---- Slow and broken peers ----

void FakeApiServer::setEndlessDevicePages(int pageSize, bool freshIds) {
    std::lock_guard lock(d->mutex);
    // A negative size counts as zero and turns the endless list off.
    d->endlessPageSize = std::max(pageSize, 0);
    d->endlessFreshIds = freshIds;
}

void FakeApiServer::releaseHeld() {
    {
        std::lock_guard lock(d->mutex);
        d->heldReleased = true;
    }
    // Signalled after the lock is released, so the woken replies can take the mutex straight away.
    // All of them are woken, and each checks its own condition.
    d->stopping.notify_all();
}

// ---- end slow and broken peers ----
