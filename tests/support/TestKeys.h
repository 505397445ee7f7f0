#pragma once

#include <QString>

// Keys made fresh by OpenSSL when the tests run; no private key is ever committed.
struct TestKeyPair {
    QString pkcs8Pem;  // -----BEGIN PRIVATE KEY-----
    QString sec1Pem;   // -----BEGIN EC PRIVATE KEY-----
    QString publicPem; // -----BEGIN PUBLIC KEY-----
};

TestKeyPair generateP256Key();
// Private keys the client must refuse (PKCS#8 PEM).
QString generateP384KeyPem();
QString generateRsaKeyPem();

// A self-signed certificate for 127.0.0.1 (P-256, valid from an hour ago for two hours) and its key, made
// fresh when the tests run, for loopback peers that speak TLS.
struct LoopbackCertificate {
    QString certificatePem; // -----BEGIN CERTIFICATE-----
    QString keyPem;         // -----BEGIN PRIVATE KEY-----
};
LoopbackCertificate generateLoopbackCertificate();
