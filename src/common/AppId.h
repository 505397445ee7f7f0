#pragma once

// The application id names the secret-store service, the log categories and the settings scope.
// Changing it strands every stored private key, so it never changes.
inline constexpr const char* kAppId = "org.pelloran.Pelloran";
inline constexpr const char* kAppName = "Pelloran";
