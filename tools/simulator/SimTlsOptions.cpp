/*
 * Translates tls- settings into SimTlsConfig fields. A caller uses handles to see whether a key
 * belongs here, isFlag to see whether it stands without a value, and apply to store it. Files are
 * not opened at this stage, so a wrong path only shows up in SimTlsContext::create.
 */
#include "SimTlsOptions.h"

// Tests the prefix only, so a misspelt tls- key is claimed here and then rejected by apply as
// unknown.
bool SimTlsOptions::handles(const std::string& key) { return key.rfind("tls-", 0) == 0; }

bool SimTlsOptions::isFlag(const std::string& key) { return key == "tls-require-client-cert"; }

bool SimTlsOptions::apply(const std::string& key, const std::string& value, SimTlsConfig& config,
                          std::string& error) {
    if (key == "tls-cert") return config.certFile = value, true;
    if (key == "tls-key") return config.keyFile = value, true;
    if (key == "tls-ca") return config.caFile = value, true;
    if (key == "tls-ciphers") return config.ciphers = value, true;
    // The value is ignored: naming the key is enough to switch it on.
    if (key == "tls-require-client-cert") return config.requireClientCert = true, true;
    if (key == "tls-max-version") {
        if (value == "1.2" || value == "1.3") return config.maxVersion = value, true;
        error = key + " '" + value + "': 1.2 or 1.3";
        return false;
    }
    error = "unknown setting '" + key + "'";
    return false;
}

const char* SimTlsOptions::usage() {
    return "TLS (the station serves TLS when tls-cert is given):\n"
           "  tls-cert FILE, tls-key FILE  the station's PEM certificate (chain) and private key\n"
           "  tls-ca FILE           PEM trust anchors: ask the master for a certificate and verify it\n"
           "  tls-require-client-cert      refuse a master that sends no certificate\n"
           "  tls-max-version 1.2|1.3, tls-ciphers LIST  narrow what is offered (TLS 1.2 suites)\n";
}
