#pragma once

#include "common/ApiEndpoints.h"

class Clock;
class SecretStore;
class Settings;
class Sleeper;
class Store;

// What every window and long-running operation shares: the one store, the one settings object, the
// secret store, where the API lives, and the injected clock and sleeper. Owned by the application (or a
// test fixture) and outliving all windows. It sits below every subsystem, so it names the store's types
// only by declaration: whoever reaches through it includes what it uses.
struct AppContext {
    Store* store = nullptr;
    Settings* settings = nullptr;
    SecretStore* secrets = nullptr;
    const Clock* clock = nullptr;
    Sleeper* sleeper = nullptr;
    ApiEndpoints endpoints = ApiEndpoints::production();
};
