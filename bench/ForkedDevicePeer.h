#pragma once

// A fake API peer of 100,000-device size in a child process, for benchmarks that measure only the
// application side: the child is forked before Qt starts, so it never inherits a running application, and
// the parent's CPU time and peak memory hold none of the peer's work.
#include "common/ApiEndpoints.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestKeys.h"

#include <QDateTime>
#include <QUuid>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

struct ForkedDevicePeer {
    int port = 0;
    pid_t pid = -1;
    int quitWrite = -1;

    // Serves `devices` devices in pages of 1,000 and `servers` servers to the client `clientID`. Every tenth
    // device has no server, every seventh lies on a server the list does not name. False when the child
    // could not be started.
    bool start(const TestKeyPair& key, const char* clientID, int devices, int servers) {
        int portPipe[2];
        int quitPipe[2];
        if (pipe(portPipe) != 0 || pipe(quitPipe) != 0)
            return false;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            close(portPipe[0]);
            close(quitPipe[1]);
            serve(key, clientID, devices, servers, portPipe[1], quitPipe[0]);
        }
        close(portPipe[1]);
        close(quitPipe[0]);
        quitWrite = quitPipe[1];
        const bool ok = read(portPipe[0], &port, sizeof port) == sizeof port;
        close(portPipe[0]);
        return ok;
    }

    // Where the client finds the peer.
    static ApiEndpoints endpointsAt(int port) {
        const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);
        return {QUrl(origin + "/v1"), QUrl(origin + "/school/v1"), QUrl(origin + "/auth/oauth2/v2/token")};
    }

    // Stores the organization the peer serves, with its key in `secrets`.
    static Item addOrganization(Store& store, MemorySecretStore& secrets, const TestKeyPair& key,
                                const char* clientID) {
        Item item;
        item.id = QUuid::createUuid();
        item.name = QStringLiteral("Bench Org");
        item.type = OrgType::Business;
        item.clientID = QLatin1String(clientID);
        item.teamID = QStringLiteral("bench-team");
        item.keyID = QStringLiteral("bench-key");
        item.addedDate = QDateTime::currentDateTimeUtc();
        store.insertItem(item);
        secrets.put(OrganizationCredentialStore::accountName(item.id), key.pkcs8Pem);
        return item;
    }

    // Closing the pipe tells the child to stop; waits for it.
    void stop() {
        if (pid <= 0)
            return;
        close(quitWrite);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    [[noreturn]] static void serve(const TestKeyPair& key, const char* clientID, int deviceCount, int servers,
                                   int portWrite, int quitRead) {
        FakeApiServer server;
        server.start();
        // The lists name servers by id, so the refresh writes the mapping rows these figures are about.
        server.setDeviceShape(FakeApiServer::DeviceShape::RelationshipData);
        server.addClient({clientID, "bench-team", "bench-key", key.publicPem.toStdString()});
        std::vector<std::string> devices;
        devices.reserve(deviceCount);
        for (int i = 0; i < deviceCount; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "C02X%06dQ", (i * 7919) % deviceCount);
            std::string serverID;
            if (i % 10 != 0)
                serverID = i % 7 == 0 ? "GONE" + std::to_string(i % 3) : "S" + std::to_string(i % servers);
            devices.push_back(FakeApiServer::deviceResource("DEV" + std::to_string(i), serial, serverID));
        }
        server.setDevices(std::move(devices), 1000);
        std::string list = "[";
        for (int s = 0; s < servers; ++s)
            list += (s ? "," : "") + std::string(R"({"type":"mdmServers","id":"S)") + std::to_string(s) +
                    R"(","attributes":{"serverName":"MDM )" + std::to_string(s) + R"(","serverType":"MDM"}})";
        server.setServers(list + "]");
        const int port = server.port();
        if (write(portWrite, &port, sizeof port) != sizeof port)
            _exit(1);
        char c;
        while (read(quitRead, &c, 1) > 0) {
        }
        server.stop();
        _exit(0);
    }
};

// The process's peak resident memory so far, in MB.
inline double peakRssMB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}
