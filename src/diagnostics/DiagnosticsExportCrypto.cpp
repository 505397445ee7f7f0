/*
 * Encrypts a diagnostics payload under a passphrase and returns it as JSON text with a checksum.
 * encrypt() drives the steps: it serializes the payload, derives a key from the passphrase and a
 * random salt with HKDF, seals the bytes with AES-256-GCM under a random nonce, and puts the
 * results into an envelope as Base64, together with digests of payload, ciphertext and tag. The
 * helpers report failure through an empty array or an empty optional.
 */
#include "diagnostics/DiagnosticsExportCrypto.h"

#include "diagnostics/DiagnosticsExports.h"
#include "diagnostics/DiagnosticsModel.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace DiagnosticsExportCrypto {

namespace {

struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Overwrites a byte buffer this code owns (detached first, so no shared copy survives elsewhere).
void wipe(QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    bytes.detach();
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

unsigned char* bytesOf(QByteArray& b) {
    return reinterpret_cast<unsigned char*>(b.data());
}
const unsigned char* bytesOf(const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
}

} // namespace

QString errorText(EncryptionError error) {
    switch (error) {
    case EncryptionError::InvalidPassphrase:
        return QStringLiteral("Passphrase must be at least 10 characters.");
    case EncryptionError::InvalidPayload:
        return QStringLiteral("Diagnostics payload could not be serialized.");
    case EncryptionError::CryptoFailure:
        return QStringLiteral("The diagnostics bundle could not be encrypted.");
    }
    return {};
}

// The label enters the key derivation and is also recorded in the envelope, since deriving with
// another label gives another key.
const QByteArray& kdfInfo() {
    static const QByteArray info = QByteArray(kKdfInfoLabel);
    return info;
}

// Lower-case, two digits per byte: a 32-byte digest becomes 64 characters.
QString hexString(const QByteArray& digest) {
    return QString::fromLatin1(digest.toHex());
}

QByteArray sha256(const QByteArray& data) {
    QByteArray out(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), bytesOf(out), &length, EVP_sha256(), nullptr) != 1 ||
        length != 32)
        return {};
    return out;
}

// Empty on failure, so the size check in encrypt() stops before unfilled bytes could serve as salt
// or nonce.
QByteArray randomBytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(bytesOf(out), count) != 1)
        return {};
    return out;
}

std::optional<QByteArray> hkdfSha256(const QByteArray& inputKeyMaterial, const QByteArray& salt, const QByteArray& info,
                                     int length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        return std::nullopt;
    // OpenSSL wants the digest name as non-const text, and a length of 0 makes it measure the
    // string itself. The parameters only point at the caller's arrays, which have to stay alive
    // until the derivation is done.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                             const_cast<char*>(inputKeyMaterial.constData()),
                                                             size_t(inputKeyMaterial.size())),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()),
                                                             size_t(salt.size())),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.constData()),
                                                             size_t(info.size())),
                           OSSL_PARAM_construct_end()};
    QByteArray out(length, Qt::Uninitialized);
    // HKDF yields at most 255 digest blocks, so with SHA-256 a length above 255 * 32 = 8160 bytes
    // fails here.
    if (EVP_KDF_derive(ctx.get(), bytesOf(out), size_t(length), params) != 1) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

std::optional<Sealed> aes256GcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext) {
    // EVP reads the key through a bare pointer and cannot tell how long the array is, so a wrong
    // length has to be turned away here. A nonce must not serve twice with the same key; encrypt()
    // draws a new salt and nonce for each bundle.
    if (key.size() != kKeyLength || nonce.isEmpty())
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // The order matters: first the cipher, then the nonce length, and only then key and nonce,
    // because the nonce is read with the length set before.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1)
        return std::nullopt;
    Sealed sealed;
    sealed.ciphertext = QByteArray(plaintext.size(), Qt::Uninitialized);
    int written = 0;
    if (!plaintext.isEmpty() && EVP_EncryptUpdate(ctx.get(), bytesOf(sealed.ciphertext), &written, bytesOf(plaintext),
                                                  int(plaintext.size())) != 1)
        return std::nullopt;
    int finalLength = 0;
    unsigned char tail[16];
    // GCM adds no padding, so 100 bytes of plaintext give 100 bytes of ciphertext and the final
    // step leaves `tail` unused. It must still run, as the tag can be read only afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), tail, &finalLength) != 1 || written + finalLength != plaintext.size())
        return std::nullopt;
    sealed.tag = QByteArray(kTagLength, Qt::Uninitialized);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, sealed.tag.data()) != 1)
        return std::nullopt;
    return sealed;
}

// Checksum, two spaces, file name and newline is the line format that sha256sum can check.
QString checksumLine(const QString& checksum) {
    return checksum + QStringLiteral("  ") + QString::fromLatin1(kBundleFileName) + u'\n';
}

Result encrypt(const JsonValue& payload, const QString& passphrase, const QDateTime& now) {
    Result result;
    // The trimmed text is both measured and turned into the key, so spaces around the passphrase
    // neither help it reach the minimum length nor change the key.
    const QString trimmed = passphrase.trimmed();
    if (DiagnosticsModel::userPerceivedLength(trimmed) < kMinPassphraseLength) {
        result.error = EncryptionError::InvalidPassphrase;
        return result;
    }
    const std::optional<QByteArray> plaintext = writePrettySortedJson(payload);
    if (!plaintext) {
        result.error = EncryptionError::InvalidPayload;
        return result;
    }
    const QByteArray payloadDigest = sha256(*plaintext);
    const QByteArray salt = randomBytes(kSaltLength);
    const QByteArray nonce = randomBytes(kNonceLength);
    if (salt.size() != kSaltLength || nonce.size() != kNonceLength || payloadDigest.isEmpty())
        return result;

    QByteArray secret = trimmed.toUtf8();
    std::optional<QByteArray> key = hkdfSha256(secret, salt, kdfInfo(), kKeyLength);
    // Wiped before the result is tested, so the UTF-8 copy is also overwritten when the derivation
    // fails. The key is treated the same way after sealing.
    wipe(secret);
    if (!key)
        return result;
    const std::optional<Sealed> sealed = aes256GcmSeal(*key, nonce, *plaintext);
    wipe(*key);
    if (!sealed)
        return result;

    JsonValue integrity = JsonValue::object();
    // The digests cover the raw bytes, not the Base64 text stored in the envelope, so they are
    // compared after decoding.
    integrity.insert(QStringLiteral("ciphertextSHA256"), hexString(sha256(sealed->ciphertext)));
    integrity.insert(QStringLiteral("payloadSHA256"), hexString(payloadDigest));
    integrity.insert(QStringLiteral("tagSHA256"), hexString(sha256(sealed->tag)));

    JsonValue envelope = JsonValue::object();
    envelope.insert(QStringLiteral("algorithm"), kAlgorithm);
    envelope.insert(QStringLiteral("ciphertext"), QString::fromLatin1(sealed->ciphertext.toBase64()));
    envelope.insert(QStringLiteral("encryptedAt"), isoDateText(now));
    envelope.insert(QStringLiteral("integrity"), std::move(integrity));
    envelope.insert(QStringLiteral("kdfInfo"), kKdfInfoLabel);
    envelope.insert(QStringLiteral("kdfSalt"), QString::fromLatin1(salt.toBase64()));
    envelope.insert(QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64()));
    envelope.insert(QStringLiteral("tag"), QString::fromLatin1(sealed->tag.toBase64()));
    envelope.insert(QStringLiteral("version"), 1);
    const std::optional<QByteArray> envelopeBytes = writePrettySortedJson(envelope);
    if (!envelopeBytes)
        return result;

    Bundle bundle;
    // The newline is added before hashing, so the checksum matches a file that holds the bundle's
    // text unchanged as UTF-8.
    const QByteArray fileBytes = *envelopeBytes + '\n';
    bundle.text = QString::fromUtf8(fileBytes);
    bundle.checksum = hexString(sha256(fileBytes));
    bundle.checksumLine = checksumLine(bundle.checksum);
    result.bundle = std::move(bundle);
    return result;
}

} // namespace DiagnosticsExportCrypto
