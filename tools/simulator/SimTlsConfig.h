// TLS settings of one simulated outstation (--tls-cert and friends).
#pragma once

#include <string>

struct SimTlsConfig {
    std::string certFile;            // PEM certificate chain of the outstation; empty: plain TCP
    std::string keyFile;             // PEM private key
    std::string caFile;              // PEM trust anchors for the master's certificate; empty: none asked for
    bool requireClientCert = false;  // refuse a master without a certificate
    std::string maxVersion;          // "1.2" or "1.3"; empty: what OpenSSL allows
    std::string ciphers;             // TLS 1.2 suites (OpenSSL list syntax); empty: OpenSSL's default

    bool enabled() const { return !certFile.empty(); }
};
