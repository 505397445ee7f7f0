#pragma once

#include "api/ApiEndpoints.h"

#include <QByteArray>
#include <QString>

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
        int delayMs = 0;        // wait before answering
        bool truncated = false; // promise more bytes than are sent, then close
        bool hang = false;      // never answer (until the server stops)
        // ---- Answer size ----
        // When set, the answer is this many bytes of one JSON text that keeps going ({"data":[ and then
        // blanks), sent in chunks as the client takes them, and cut off when the client goes away.
        std::size_t streamedBytes = 0;
        // ---- end answer size ----
    };

    struct LoggedRequest {
        std::chrono::steady_clock::time_point at;
        std::string method;
        std::string path; // decoded path, no query
        std::string query; // raw text after '?'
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
    void stop();

    int port() const;
    std::string origin() const; // http://127.0.0.1:<port>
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

    // Scripted replies for METHOD + decoded PATH (no query), used up in order.
    void script(const std::string& method, const std::string& path, Reply reply);
    void script(const std::string& method, const std::string& path, std::vector<Reply> replies);

    std::vector<LoggedRequest> requests() const;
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

    // A fully populated device resource, as the API sends it.
    static std::string deviceResource(const std::string& id, const std::string& serial, const std::string& serverId = {});
    // A JSON array of server resources, one per (id, name), for setServers.
    static std::string serverResources(const std::vector<std::pair<std::string, std::string>>& idsAndNames);

    // ---- Apple's documented shapes ----
    // GET /v1/orgDevices/{id}/appleCareCoverage answers {"data": [coverages]}: the list of coverage
    // resources the API documents. Devices without one answer 404.
    void setCoverage(const std::string& deviceID, const std::vector<std::string>& coverageResources);
    // One coverage resource; an empty end date writes "endDateTime": null.
    static std::string coverageResource(const std::string& id, const std::string& status, const std::string& endDateTime,
                                        bool canceled = false, const std::string& description = "AppleCare+");
    // A device resource whose "imei" is the list of IMEIs given (as the API sends them; "meid" likewise).
    static std::string deviceResourceWithImeis(const std::string& id, const std::string& serial,
                                               const std::vector<std::string>& imeis);
    // ---- end Apple's documented shapes ----

private:
    struct State;
    std::unique_ptr<State> d;
};
