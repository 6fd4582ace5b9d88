// The TLS contexts of the process, one per set of <Tls> files and settings.
#pragma once

#include <memory>
#include <string>

#include "config/TlsConfig.h"

class TlsContext;

// Connections whose <Tls> names the same files and settings share one
// context, built once: its certificates, key and revocation lists are held
// once, not once per connection and attempt. Each attempt asks again; the
// files are opened and looked at (inode, size, modification and change
// time), and a file that has changed since the context was built (renewed,
// rewritten, its permissions changed) makes a new one, which the attempts
// from then on share. A context lives as long as a connection holds it.
class TlsContextCache {
public:
    // The context for `config`; nullptr with `error` as TlsContext::create says it.
    static std::shared_ptr<const TlsContext> get(const TlsConfig& config, std::string& error);
};
