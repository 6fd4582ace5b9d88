// The server side TLS settings of one station, loaded once when it starts listening.
#pragma once

#include "SimTlsConfig.h"

#include <memory>
#include <string>

struct ssl_ctx_st;

class SimTlsContext {
public:
    // nullptr with one line in error when a file cannot be loaded or the key does not fit.
    static std::unique_ptr<SimTlsContext> create(const SimTlsConfig& config, std::string& error);
    ~SimTlsContext();
    SimTlsContext(const SimTlsContext&) = delete;
    SimTlsContext& operator=(const SimTlsContext&) = delete;
    ssl_ctx_st* get() const { return ctx_; }

private:
    SimTlsContext() = default;
    ssl_ctx_st* ctx_ = nullptr;
};
