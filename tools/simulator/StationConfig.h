// Everything that makes up one simulated outstation.
#pragma once

#include "CommandBehaviour.h"
#include "Fault.h"
#include "SimPoint.h"
#include "SimTlsConfig.h"
#include "StreamConfig.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One more address the station listens on (a redundant path to the same outstation).
struct ListenPath {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks a free port
};

struct StationConfig {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks a free port
    uint16_t commonAddress = 1;
    std::vector<SimPoint> points;
    // Several masters may connect at once, each with its own link state. oneMaster: a new
    // connection replaces the open one instead. group (implied by redundant paths): the
    // connections form one redundancy group, at most one of them in data transfer; a STARTDT on
    // another moves data transfer there, and events not yet acknowledged go with it.
    std::vector<ListenPath> redundant;
    bool oneMaster = false;
    bool group = false;

    uint16_t k = 12;         // most unacknowledged I-frames in flight
    uint16_t w = 8;          // acknowledge at the latest after this many received I-frames
    uint32_t t1Ms = 15000;   // close when the master acknowledges nothing for this long; 0: never
    uint32_t t2Ms = 10000;   // acknowledge received I-frames at the latest after this long
    uint32_t t3Ms = 0;       // TESTFR act after this long without a received APDU; 0: never
    uint32_t changePeriodMs = 1000;  // points with a rate change and go out spontaneously at this period

    Fault fault = Fault::None;
    uint32_t faultAfterMs = 0;      // one-shot faults: delay after STARTDT con
    uint32_t faultConnections = 0;  // one-shot faults: on how many connections; 0 = every one
    uint32_t garbageOctets = 64;
    uint32_t trickleMs = 5;         // interval between the single octets of Fault::Trickle

    StreamConfig stream;

    std::size_t recordLimit = 10000;  // received APDUs kept; later ones are only counted
    bool utcTime = false;             // CP56Time2a in UTC rather than local time
    // Interrogations answered with the points' time-tagged types (30..36),
    // as some outstations do although the cause table does not allow it.
    bool interrogationTimeTags = false;
    // Interrogations recorded but never answered (nor confirmed): with a
    // large w and t2 nothing the master sends is acknowledged.
    bool silentInterrogation = false;
    bool verbose = false;             // print every frame on standard output
    SimTlsConfig tls;                 // serve TLS when tls.enabled()
    CommandBehaviour commands;        // how commands and setpoints are answered
};
