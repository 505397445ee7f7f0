#pragma once

#include <QUrl>

// Where the client connects. Production addresses are constants; tests pass their own loopback
// addresses. Nothing user-facing changes them.
struct ApiEndpoints {
    QUrl businessBase;  // ends with /v1
    QUrl schoolBase;    // ends with /v1
    QUrl tokenEndpoint; // also the audience of the client assertion

    static ApiEndpoints production() {
        return {QUrl(QStringLiteral("https://api-business.apple.com/v1")),
                QUrl(QStringLiteral("https://api-school.apple.com/v1")),
                QUrl(QStringLiteral("https://account.apple.com/auth/oauth2/v2/token"))};
    }
};
