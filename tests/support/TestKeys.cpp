#include "support/TestKeys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace {
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

template <typename Write> QString toPem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!write(bio.get()))
        throw std::runtime_error("PEM write failed");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QString::fromLatin1(data, int(length));
}

QString pkcs8(EVP_PKEY* key) {
    return toPem([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}
} // namespace

TestKeyPair generateP256Key() {
    Pkey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("EC key generation failed");
    TestKeyPair pair;
    pair.pkcs8Pem = pkcs8(key.get());
    pair.sec1Pem = toPem([&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    pair.publicPem = toPem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
    return pair;
}

QString generateP384KeyPem() {
    Pkey key(EVP_EC_gen("P-384"), EVP_PKEY_free);
    return pkcs8(key.get());
}

QString generateRsaKeyPem() {
    Pkey key(EVP_RSA_gen(2048), EVP_PKEY_free);
    return pkcs8(key.get());
}
