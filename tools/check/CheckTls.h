// The TLS files of every connection, loaded with the driver's own code
// (TlsContext): what would keep the connection down, a private key others
// may read, and certificates outside their validity.
#pragma once

#include <ctime>
#include <string>

#include "config/ConfigDiagnostics.h"
#include "config/MasterConfig.h"

namespace CheckTls {

// Days before the end of a certificate's validity from which it is noted.
constexpr long EXPIRY_NOTE_DAYS = 30;

// One note per finding into `sink`, for `file` (the configuration's path), at `now`.
void report(const MasterConfig& config, const std::string& file, ConfigDiagnostics& sink, std::time_t now);

}  // namespace CheckTls
