#pragma once

#include <string>

// A connection's optional <Network><Tls .../>: the files and rules of its
// TLS transport, as written. Nothing is checked here; the connection checks
// them on every attempt and stays down, with an ERROR line, while they are wrong.
struct TlsConfig {
    bool enabled = false;    // a <Tls> element is present: never connect in plain text
    std::string caFile;      // PEM trust anchors the outstation's certificate must chain to
    std::string certFile;    // PEM, the driver's own certificate (mutual authentication)
    std::string keyFile;     // PEM, its private key
    std::string crlFile;     // optional PEM revocation list(s)
    std::string serverName;  // identity the outstation's certificate must carry; empty: IpAddress
    std::string minVersion;  // "1.2" (also when empty) or "1.3"
    int line = 0;            // line of the <Tls> element in the file, for reports
};
