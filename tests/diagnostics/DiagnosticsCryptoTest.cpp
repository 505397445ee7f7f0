// The encrypted bundle: known answers of the primitives, and a bundle opened by a decryptor written here
// from the envelope alone, as support's tools open it.
#include "diagnostics/DiagnosticsExportCrypto.h"
#include "diagnostics/DiagnosticsExports.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <gtest/gtest.h>

namespace {

namespace Crypto = DiagnosticsExportCrypto;

// fromHex skips characters that are not hex digits instead of reporting them, so a mistyped
// literal shows up as a shorter array and a failed comparison, not as an error here.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// HKDF through the EVP_PKEY interface, a different road into the library than the exporter takes.
QByteArray referenceHkdf(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info) {
    // No mode is set, so the context runs its default, extract followed by expand. The result is
    // fixed at 32 bytes, the key size AES-256 takes in gcmOpen.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    QByteArray out(32, '\0');
    // In and out: the room in the buffer going in, the number of bytes written coming back.
    size_t length = 32;
    // The chain stops at the first failure, so a null context reaches none of the later calls. The
    // order matters: derive_init must come before the setters, and the derivation itself comes
    // last, once digest, salt, key and info are in place.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.constData()),
                                                int(salt.size())) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(ikm.constData()),
                                               int(ikm.size())) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.constData()),
                                                int(info.size())) == 1 &&
                    EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &length) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? out : QByteArray();
}

// Opens AES-256-GCM; absent when the tag does not verify.
std::optional<QByteArray> gcmOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& ciphertext,
                                  QByteArray tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // GCM encrypts as a stream without padding, so the plaintext has exactly the ciphertext's
    // length.
    QByteArray plain(ciphertext.size(), '\0');
    int n = 0, f = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.constData());
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce itself is handed over. The tag must be in place before the final call,
    // which does the verifying. The tag is taken by value since the control call wants a pointer
    // to non-const data.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, k, iv) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                                reinterpret_cast<const unsigned char*>(ciphertext.constData()),
                                int(ciphertext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(tag.size()), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &f) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The update step has already written plaintext by now, before anything was verified. Dropping
    // it here is what makes a wrong key or an altered byte come back as absent instead of as
    // garbage.
    if (!ok)
        return std::nullopt;
    return plain;
}

QByteArray sha(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// What support does with a bundle file and the passphrase, knowing only the envelope's documented form.
std::optional<QByteArray> openBundle(const QByteArray& file, const QString& passphrase) {
    // Text that is not JSON gives a null document and so an empty object. Its version then reads
    // as 0 and the check below turns it away.
    const QJsonObject env = QJsonDocument::fromJson(file).object();
    if (env.value("version").toInt() != 1 || env.value("algorithm").toString() != "AES.GCM+HKDF(SHA256)")
        return std::nullopt;
    const QByteArray salt = QByteArray::fromBase64(env.value("kdfSalt").toString().toLatin1());
    const QByteArray nonce = QByteArray::fromBase64(env.value("nonce").toString().toLatin1());
    const QByteArray ciphertext = QByteArray::fromBase64(env.value("ciphertext").toString().toLatin1());
    const QByteArray tag = QByteArray::fromBase64(env.value("tag").toString().toLatin1());
    // The info string is read from the envelope, not repeated as a constant, so the file carries
    // what the derivation needs apart from the passphrase.
    const QByteArray info = env.value("kdfInfo").toString().toUtf8();
    // The trimmed UTF-8 bytes of the passphrase are the input key material as they are. Trimming
    // here has to agree with the exporter, or a padded passphrase would derive another key.
    const QByteArray key = referenceHkdf(passphrase.trimmed().toUtf8(), salt, info);
    return gcmOpen(key, nonce, ciphertext, tag);
}

// Gives the same content on each call, which the test of two exports needs to compare payload
// digests. The "ü" in the messages takes two bytes in UTF-8, so a length counted in characters
// would not match the byte sizes compared below.
JsonValue samplePayload() {
    JsonValue payload = JsonValue::object();
    payload.insert("generatedAt", "2027-01-15T08:00:00Z");
    JsonValue events = JsonValue::array();
    for (int i = 0; i < 20; ++i) {
        JsonValue e = JsonValue::object();
        e.insert("message", QStringLiteral("Dashboard sync completed für Organisation %1.").arg(i));
        e.insert("severity", "info");
        events.append(e);
    }
    payload.insert("events", events);
    return payload;
}

// 21 characters without outer blanks, well over the minimum of ten.
const QString kPassphrase = QStringLiteral("correct horse battery");

} // namespace

// The 42 bytes asked for are more than one SHA-256 block: 32 come from the first expansion round
// and 10 from a second, so the chaining between rounds is checked too.
TEST(DiagnosticsCryptoTest, HkdfSha256MatchesRfc5869TestCase1) {
    const std::optional<QByteArray> okm =
        Crypto::hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                           hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(okm->toHex(),
              QByteArray("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// Ciphertext and tag are compared separately, since the envelope stores them apart. The first
// vector is a single 16-byte block, the second runs over several blocks.
TEST(DiagnosticsCryptoTest, Aes256GcmMatchesNistVectors) {
    struct Vector {
        const char* key;
        const char* nonce;
        const char* plaintext;
        const char* ciphertext;
        const char* tag;
    };
    const Vector vectors[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
         "657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7"
         "a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const Vector& v : vectors) {
        const auto sealed = Crypto::aes256GcmSeal(hex(v.key), hex(v.nonce), hex(v.plaintext));
        // The expected ciphertext in the message tells which vector failed.
        ASSERT_TRUE(sealed) << v.ciphertext;
        EXPECT_EQ(sealed->ciphertext.toHex(), QByteArray(v.ciphertext));
        EXPECT_EQ(sealed->tag.toHex(), QByteArray(v.tag));
    }
}

TEST(DiagnosticsCryptoTest, BundleOpensFromItsEnvelopeAndItsDigestsAndChecksumHold) {
    const JsonValue payload = samplePayload();
    // Seven seconds later than the payload's generatedAt, so the encryptedAt check below can tell
    // the two times apart.
    const QDateTime now(QDate(2027, 1, 15), QTime(8, 0, 7), Qt::UTC);
    // Blanks and line breaks around the passphrase are not part of it.
    const Crypto::Result result = Crypto::encrypt(payload, "  " + kPassphrase + "\n", now);
    ASSERT_TRUE(result.bundle);
    const QByteArray file = result.bundle->text.toUtf8();
    // Exactly one line break closes the file. It counts towards the checksum, so adding or losing
    // one would change the digest.
    ASSERT_TRUE(file.endsWith("}\n"));
    ASSERT_FALSE(file.endsWith("\n\n"));

    const QJsonObject env = QJsonDocument::fromJson(file).object();
    // QJsonObject returns its keys sorted, so this pins the exact set of fields but not their
    // order in the file.
    EXPECT_EQ(env.keys(), QStringList({"algorithm", "ciphertext", "encryptedAt", "integrity", "kdfInfo", "kdfSalt",
                                       "nonce", "tag", "version"}));
    EXPECT_EQ(env.value("encryptedAt").toString(), "2027-01-15T08:00:07Z");
    EXPECT_EQ(env.value("kdfInfo").toString(), "Pelloran.Diagnostics.Export.v1");
    // Base64 turns three bytes into four characters: a 16-byte salt or tag gives 24 with padding,
    // a 12-byte nonce gives 16 without any.
    EXPECT_EQ(env.value("kdfSalt").toString().size(), 24);
    EXPECT_EQ(env.value("nonce").toString().size(), 16);
    EXPECT_EQ(env.value("tag").toString().size(), 24);

    // Opened with the bare passphrase although the bundle was made with blanks and a line break
    // around it, so this also proves the exporter's trimming.
    const std::optional<QByteArray> plain = openBundle(file, kPassphrase);
    ASSERT_TRUE(plain);
    // The plaintext is the writer's output byte for byte, without the closing line break that
    // diagnosticsJSONText ends with.
    EXPECT_EQ(*plain, *writePrettySortedJson(payload));
    const QByteArray ciphertext = QByteArray::fromBase64(env.value("ciphertext").toString().toLatin1());
    EXPECT_EQ(ciphertext.size(), plain->size());

    const QJsonObject integrity = env.value("integrity").toObject();
    // The digests are lowercase hex over the raw decoded bytes, not over the base64 text in the
    // envelope.
    EXPECT_EQ(integrity.value("payloadSHA256").toString(), QString::fromLatin1(sha(*plain).toHex()));
    EXPECT_EQ(integrity.value("ciphertextSHA256").toString(), QString::fromLatin1(sha(ciphertext).toHex()));
    EXPECT_EQ(integrity.value("tagSHA256").toString(),
              QString::fromLatin1(sha(QByteArray::fromBase64(env.value("tag").toString().toLatin1())).toHex()));

    const QString digest = QString::fromLatin1(sha(file).toHex());
    EXPECT_EQ(result.bundle->checksum, digest);
    // Digest, two spaces, bare file name and line break: the form sha256sum reads with -c.
    EXPECT_EQ(result.bundle->checksumLine, digest + "  Pelloran_Diagnostics_Encrypted.json\n");

    // The saved pair checks with the common checksum tool, when the machine has it.
    const QString tool = QStandardPaths::findExecutable("sha256sum");
    // An empty path means the tool was not found. The test then passes on the checks above.
    if (!tool.isEmpty()) {
        const QString folder = makeScratchFolder();
        QFile bundle(folder + "/Pelloran_Diagnostics_Encrypted.json");
        ASSERT_TRUE(bundle.open(QIODevice::WriteOnly));
        bundle.write(file);
        // Closing flushes the data to disk before another process reads it.
        bundle.close();
        QFile sums(folder + "/Pelloran_Diagnostics_Encrypted.sha256");
        ASSERT_TRUE(sums.open(QIODevice::WriteOnly));
        sums.write(result.bundle->checksumLine.toUtf8());
        sums.close();
        QProcess check;
        // The checksum line names the file without a folder, so the tool has to run where the pair
        // was saved.
        check.setWorkingDirectory(folder);
        check.start(tool, {"-c", "Pelloran_Diagnostics_Encrypted.sha256"});
        ASSERT_TRUE(check.waitForFinished(120'000)); // only against a hang
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
    }
}

TEST(DiagnosticsCryptoTest, TamperedCiphertextOrWrongPassphraseDoesNotOpen) {
    const Crypto::Result result = Crypto::encrypt(samplePayload(), kPassphrase, QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(result.bundle);
    const QByteArray file = result.bundle->text.toUtf8();
    // The untouched bundle must open first. Otherwise the refusals below could come from a fault
    // that has nothing to do with the changes.
    ASSERT_TRUE(openBundle(file, kPassphrase));

    // One more character or another letter case derives a different key, and the tag no longer
    // verifies.
    EXPECT_FALSE(openBundle(file, "correct horse battery!"));
    EXPECT_FALSE(openBundle(file, "Correct horse battery"));

    QJsonObject env = QJsonDocument::fromJson(file).object();
    QByteArray ciphertext = QByteArray::fromBase64(env.value("ciphertext").toString().toLatin1());
    // One flipped bit leaves the length and the base64 valid. openBundle does not look at the
    // integrity digests, so the refusal comes from the GCM tag.
    ciphertext[5] = char(ciphertext[5] ^ 0x01);
    env.insert("ciphertext", QString::fromLatin1(ciphertext.toBase64()));
    EXPECT_FALSE(openBundle(QJsonDocument(env).toJson(), kPassphrase));
}

TEST(DiagnosticsCryptoTest, TwoExportsOfOnePayloadShareNoRandomValue) {
    // One clock value for both exports, so encryptedAt cannot be what makes them differ.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const Crypto::Result a = Crypto::encrypt(samplePayload(), kPassphrase, now);
    const Crypto::Result b = Crypto::encrypt(samplePayload(), kPassphrase, now);
    ASSERT_TRUE(a.bundle && b.bundle);
    const QJsonObject ea = QJsonDocument::fromJson(a.bundle->text.toUtf8()).object();
    const QJsonObject eb = QJsonDocument::fromJson(b.bundle->text.toUtf8()).object();
    // A new salt changes the key and a new nonce the key stream, so ciphertext and tag differ as
    // well although the plaintext is the same.
    for (const char* key : {"kdfSalt", "nonce", "ciphertext", "tag"})
        EXPECT_NE(ea.value(key), eb.value(key)) << key;
    EXPECT_NE(a.bundle->checksum, b.bundle->checksum);
    // Equal payload digests confirm that both bundles hold the same plaintext.
    EXPECT_EQ(ea.value("integrity").toObject().value("payloadSHA256"),
              eb.value("integrity").toObject().value("payloadSHA256"));
}

TEST(DiagnosticsCryptoTest, ShortPassphraseOrUnwritablePayloadIsRefused) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Nine characters once trimmed; spaces inside count.
    Crypto::Result r = Crypto::encrypt(samplePayload(), "   abcd efgh   ", now);
    // "abcd efgh" is eight letters and one space. The six outer blanks would lift it to 15 if they
    // counted.
    EXPECT_FALSE(r.bundle);
    EXPECT_EQ(Crypto::errorText(r.error), "Passphrase must be at least 10 characters.");
    // Ten user-perceived characters of several bytes each pass.
    r = Crypto::encrypt(samplePayload(), QString::fromUtf8("🔐🔐🔐🔐🔐🔐🔐🔐🔐🔐"), now);
    // Each of these is a surrogate pair in the QString and four bytes in UTF-8, so the text is 20
    // units or 40 bytes long for ten characters. Ten itself is accepted.
    EXPECT_TRUE(r.bundle);

    // JSON has no form for NaN, so the writer gives nothing back. The passphrase is a good one
    // here, which leaves the payload as the reason for the refusal.
    JsonValue broken = JsonValue::object();
    broken.insert("lastRunDurationSeconds", std::nan(""));
    r = Crypto::encrypt(broken, kPassphrase, now);
    EXPECT_FALSE(r.bundle);
    EXPECT_EQ(Crypto::errorText(r.error), "Diagnostics payload could not be serialized.");
}
