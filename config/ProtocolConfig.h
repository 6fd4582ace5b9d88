#pragma once

#include <cstdint>

// IEC 60870-5-104 parameters of one connection, as read from the file.
// Only slaveAddress and giInterval reach the connection; the window and
// timer values are kept for reference.
struct ProtocolConfig {
    uint16_t slaveAddress;  // common address of the outstation (low 16 bits of the file value)
    uint8_t giInterval;     // seconds between general interrogations (low 8 bits)
    uint8_t k;
    uint8_t w;
    uint8_t t0;
    uint8_t t1;
    uint8_t t2;
    uint8_t t3;
    int32_t slaveAddressInFile = 0;  // SlaveAddress as the file has it, before the cut to 16 bits
};
