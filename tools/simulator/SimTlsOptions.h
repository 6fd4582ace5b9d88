// The simulator's TLS command-line settings: tls-cert, tls-key, tls-ca, tls-require-client-cert,
// tls-max-version, tls-ciphers (as --key VALUE or key=VALUE inside --station).
#pragma once

#include "SimTlsConfig.h"

#include <string>

class SimTlsOptions {
public:
    // True for a key of this group (whether or not its value is good).
    static bool handles(const std::string& key);
    static bool isFlag(const std::string& key);
    // False with a line in error for a bad value.
    static bool apply(const std::string& key, const std::string& value, SimTlsConfig& config, std::string& error);
    // The --help lines.
    static const char* usage();
};
