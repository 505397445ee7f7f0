#pragma once

#include "common/ApiEndpoints.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A fake ABM/ASM API and token endpoint on 127.0.0.1 (random port, own thread). It checks what a real
// peer would check: the token form, the client assertion's header, claims and ES256 signature, and the
// bearer token of every API call. Devices are served in cursor pages whose `links.next` is absolute.
// Replies can be scripted per route (consumed in order before the built-in behaviour applies).
//
// Paths: business API under /v1, school API under /school/v1, token at /auth/oauth2/v2/token.
class FakeApiServer {
public:
    struct Reply {
        int status = 200;
        std::string body{};
        std::vector<std::pair<std::string, std::string>> headers{};
        bool truncated = false; // promise more bytes than are sent, then close
        bool chunked = false;   // the body goes out in chunks (no Content-Length), all of it, then its end
        bool hang = false;      // never answer (until the server stops)
        // ---- Answer size ----
        // When set, the answer is this many bytes of one JSON text that keeps going ({"data":[ and then
        // blanks), sent in chunks as the client takes them, and cut off when the client goes away;
        // streamedBytesSent() tells how much of it went out.
        std::size_t streamedBytes = 0;
        // The streamed answer goes out as gzip (Content-Encoding: gzip, in stored blocks, so each byte sent is
        // one byte the client inflates; the stream is never finished).
        bool gzip = false;
        // How a gzip answer's blocks go out: stored; compressed as tightly as they go (blanks, about 1,000 to 1:
        // what a compression bomb sends); or broken right after the stream's header (corrupt data, sent on
        // until the client goes away).
        enum class GzipBlocks { Stored, Tight, Broken };
        GzipBlocks gzipBlocks = GzipBlocks::Stored;
        // The streamed answer's headers go out at once, its body only once the test calls releaseHeld() (or
        // the server stops).
        bool holdBody = false;
        // ---- end answer size ----
        // ---- Slow and broken peers ----
        // When set, the body goes out one byte every `trickleMs` after the headers (which announce its length).
        int trickleMs = 0;
        // When set, the headers announce this many body bytes and the body trickles (one byte every
        // `trickleMs`, else every 50 ms) until the client goes away or the server stops.
        std::size_t announcedBytes = 0;
        // Reads the whole request, then closes the connection without answering a byte.
        bool dropConnection = false;
        // Answered only once the test calls releaseHeld() (or the server stops): an answer held back for
        // exactly as long as the test needs, never for a span of wall-clock time.
        bool held = false;
        // ---- end slow and broken peers ----
    };

    struct LoggedRequest {
        std::chrono::steady_clock::time_point at;
        std::string method;
        std::string path;                                // decoded path, no query
        std::string query;                               // raw text after '?'
        std::multimap<std::string, std::string> headers; // names in lower case
        std::string body;
        std::string target; // the request target as sent (still percent-encoded)
        std::string header(const std::string& lowerName) const;
    };

    struct Client {
        std::string clientId;
        std::string teamId;
        std::string keyId;
        std::string publicKeyPem;
    };

    FakeApiServer();
    ~FakeApiServer();
    FakeApiServer(const FakeApiServer&) = delete;
    FakeApiServer& operator=(const FakeApiServer&) = delete;

    void start();
    // Serves https instead, with a certificate made for this run that this process trusts until the server
    // stops (its TLS is verified as always: nothing else is trusted anew).
    void startTls();
    void stop();

    int port() const;
    std::string origin() const; // http://127.0.0.1:<port>, or https:// once started with TLS
    // The application protocols (ALPN) the client offered in each TLS handshake, in order; an empty list for
    // a handshake that offered none.
    std::vector<std::vector<std::string>> tlsHandshakes() const;
    ApiEndpoints endpoints() const;

    // Token endpoint.
    void addClient(Client client);
    void setTokenLifetime(int seconds);
    std::vector<std::string> issuedTokens() const;
    std::string lastTokenRejection() const; // why the last refused token request was refused
    std::string lastScope() const;
    std::string lastAssertion() const;

    // Built-in data. Devices are JSON resource objects; pages hold `pageSize` of them.
    void setDevices(std::vector<std::string> deviceResources, int pageSize = 100);
    // A device list of its own for one client (one organization); the shared list serves every other client.
    // Served in pages of the shared page size, by the same routes.
    void setDevicesForClient(const std::string& clientId, std::vector<std::string> deviceResources);
    void setServers(std::string serverResourcesArray);
    void setAssignedServer(const std::string& deviceID, const std::string& serverID, const std::string& serverName);
    // Turns off the bearer check (for replies scripted to look like a foreign server).
    void setRequireBearer(bool on);

    // Scripted replies for METHOD + decoded PATH (no query), used up in order. A reply whose headers name a
    // Content-Encoding sends its body as given (the server library does not compress it again).
    void script(const std::string& method, const std::string& path, Reply reply);
    void script(const std::string& method, const std::string& path, std::vector<Reply> replies);

    std::vector<LoggedRequest> requests() const;
    // What was asked, a line a request ("GET /v1/orgDevices?cursor=2"): a list a test can compare and name.
    QStringList requestLines() const;
    std::vector<LoggedRequest> requests(const std::string& method, const std::string& path) const;
    int count(const std::string& method, const std::string& path) const;
    void clearLog();

    // ---- device activities (assignment operations)
    // POST /orgDeviceActivities checks the body's shape (the JSON:API envelope, the activity type, every
    // device as {type, id}, the server of an assignment; 400 otherwise, reason kept below) and, when it
    // is well formed, applies it to the built-in devices: their status, attributes.mdmServerId and
    // assignedServer relationship (so per-device reads and later pages show it) and the assigned-server
    // lookups. Turning application off leaves the devices as they were (an API that is slow to apply).
    std::string lastActivityRejection() const;
    void setApplyActivities(bool on);
    // ---- end device activities

    // ---- device shapes ----
    // How list and single-device answers name a device's server. Devices are given to setDevices in any
    // form (deviceResource puts the server id into the relationship's data); the fake answers in the
    // selected shape:
    // - Apple: as Apple documents it, "relationships": {"assignedServer": {"links": {"self", "related"}}},
    //   no "data" member and no "mdmServerId" attribute; the id only comes from the relationship endpoints;
    // - RelationshipData: "relationships": {"assignedServer": {"data": {"type": "mdmServers", "id"}}};
    // - ServerIdAttribute: "attributes": {"mdmServerId": id} and the links-only relationship;
    // - AsGiven: each resource exactly as given.
    // The older forms carry the server id a resource was given with (activities change it). For the
    // relationship endpoints a device's server is its last activity's server, else the one set with
    // setAssignedServer, else the one its resource was given with while its status is "ASSIGNED"; it is
    // served by GET orgDevices/{id}/relationships/assignedServer ({"data": {type, id}} or {"data": null};
    // 404 for an unknown device) and GET mdmServers/{id}/relationships/devices (the linkage of its
    // devices, in device pages with cursors; 404 for an unknown server).
    enum class DeviceShape { Apple, RelationshipData, ServerIdAttribute, AsGiven };
    void setDeviceShape(DeviceShape shape);
    // ---- end device shapes ----

    // A fully populated device resource, as the API sends it.
    static std::string deviceResource(const std::string& id, const std::string& serial,
                                      const std::string& serverId = {});
    // A JSON array of server resources, one per (id, name), for setServers.
    static std::string serverResources(const std::vector<std::pair<std::string, std::string>>& idsAndNames);

    // ---- Apple's documented shapes ----
    // GET /v1/orgDevices/{id}/appleCareCoverage answers {"data": [coverages]}: the list of coverage
    // resources the API documents. Devices without one answer 404.
    void setCoverage(const std::string& deviceID, const std::vector<std::string>& coverageResources);
    // One coverage resource; an empty end date writes "endDateTime": null.
    static std::string coverageResource(const std::string& id, const std::string& status,
                                        const std::string& endDateTime, bool canceled = false,
                                        const std::string& description = "AppleCare+");
    // A device resource whose "imei" is the list of IMEIs given (as the API sends them; "meid" likewise).
    static std::string deviceResourceWithImeis(const std::string& id, const std::string& serial,
                                               const std::vector<std::string>& imeis);
    // ---- end Apple's documented shapes ----

    // ---- Answer size ----
    // `text` as one gzip stream, compressed as zlib does by default (a body for a reply that names its
    // Content-Encoding).
    static std::string gzipped(const std::string& text);
    // `text` as one deflate stream: in the zlib format (RFC 1950) that Content-Encoding "deflate" names, or
    // raw (RFC 1951), as some servers send it under that name.
    static std::string deflated(const std::string& text, bool raw = false);
    // How many bytes of the last streamed answer the peer has got rid of: what the client's side took in, in
    // its own buffers and in the kernel's, until it went away.
    std::size_t streamedBytesSent() const;
    // ---- end answer size ----

    // ---- Slow and broken peers ----
    // A device list that never ends: every page holds `pageSize` devices and a link to one more page. With
    // `freshIds` each page brings new devices (E1, E2, ...); without, every page repeats the same ones.
    void setEndlessDevicePages(int pageSize, bool freshIds);
    // Lets every held answer or body go, those already waiting and those still to come, until a held reply
    // is scripted again.
    void releaseHeld();
    // ---- end slow and broken peers ----

private:
    struct State;
    std::unique_ptr<State> d;
};
