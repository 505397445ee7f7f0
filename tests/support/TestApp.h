#pragma once

#include "common/AppContext.h"
#include "common/Clock.h"
#include "store/SecretStore.h"
#include "store/Settings.h"
#include "store/Store.h"
#include "support/FakeApiServer.h"
#include "support/TestSupport.h"

#include <QDir>

#include <memory>
#include <type_traits>

// What the application owns, stood in for in a test: the fake API peer, a store (in memory unless the test
// opens a file in `folder`), settings in a scratch folder, a memory keyring and virtual time. Fixtures build
// on it; `makeContext` hands the pieces out as the application would, once the peer has started. Declared
// before the fixture's own members, these outlive every window and run the fixture makes.
template <typename SleeperType = VirtualSleeper> struct TestApp {
    explicit TestApp(QDateTime start = ManualClock().now()) : clock(start) {}

    AppContext makeContext() {
        AppContext context;
        context.store = store.get();
        context.settings = &settings;
        context.secrets = &secrets;
        context.clock = &clock;
        context.sleeper = &sleeper;
        context.endpoints = server.endpoints();
        return context;
    }

    FakeApiServer server;
    QString folder = makeScratchFolder();
    std::unique_ptr<Store> store = Store::openInMemory();
    QString settingsFile = QDir(folder).filePath(QStringLiteral("settings.conf"));
    Settings settings{settingsFile};
    MemorySecretStore secrets;
    ManualClock clock;
    SleeperType sleeper = makeSleeper();

private:
    // Most sleepers pace themselves by the virtual clock; one that waits for the test to let it go has no
    // use for it.
    SleeperType makeSleeper() {
        if constexpr (std::is_constructible_v<SleeperType, ManualClock&>)
            return SleeperType(clock);
        else
            return SleeperType();
    }
};
