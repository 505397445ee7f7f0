#pragma once

#include "diagnostics/JsonWriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// The passphrase-encrypted diagnostics bundle. The serialized payload is sealed with AES-256-GCM (12-byte
// nonce, no additional data) under a key derived by HKDF-SHA256 from the trimmed passphrase, a 16-byte
// random salt and the fixed info label; the envelope carries everything but the passphrase, so support
// opens a bundle with the passphrase alone. The passphrase and the derived key are wiped after use and
// never written anywhere.
namespace DiagnosticsExportCrypto {

inline constexpr const char* kAlgorithm = "AES.GCM+HKDF(SHA256)";
inline constexpr const char* kKdfInfoLabel = "Pelloran.Diagnostics.Export.v1";
inline constexpr const char* kBundleFileName = "Pelloran_Diagnostics_Encrypted.json";
inline constexpr int kSaltLength = 16;
inline constexpr int kNonceLength = 12;
inline constexpr int kKeyLength = 32;
inline constexpr int kTagLength = 16;

enum class EncryptionError { InvalidPassphrase, InvalidPayload, CryptoFailure };
QString errorText(EncryptionError error);

struct Bundle {
    QString text;         // the envelope's JSON and one line feed: the bundle file
    QString checksum;     // SHA-256 of the bundle file, 64 lower-case hex digits
    QString checksumLine; // "<checksum>  Pelloran_Diagnostics_Encrypted.json\n"
};

struct Result {
    std::optional<Bundle> bundle;
    EncryptionError error = EncryptionError::CryptoFailure; // when there is no bundle
};

const QByteArray& kdfInfo();
QString hexString(const QByteArray& digest);
QByteArray sha256(const QByteArray& data);
// Bytes from the system's cryptographically secure generator; empty when it fails.
QByteArray randomBytes(int count);
// RFC 5869 with SHA-256; absent when the library refuses.
std::optional<QByteArray> hkdfSha256(const QByteArray& inputKeyMaterial, const QByteArray& salt, const QByteArray& info,
                                     int length);
struct Sealed {
    QByteArray ciphertext;
    QByteArray tag;
};
std::optional<Sealed> aes256GcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext);
QString checksumLine(const QString& checksum);

// Encrypts the payload with a fresh salt and nonce; `now` stamps "encryptedAt".
Result encrypt(const JsonValue& payload, const QString& passphrase, const QDateTime& now);

} // namespace DiagnosticsExportCrypto
