// The field settings of one connection, each opt-in: a file without their
// elements and attributes leaves every one at the value that keeps the
// connection working as it always has.
#pragma once

#include <cstdint>
#include <vector>

// How the outstation's CP56Time2a time tags are meant, received and sent.
enum class TimeBase : uint8_t {
    LocalStandard,  // local standard time, the summer-time bit ignored (the default)
    Local,          // local time; the summer-time bit tells summer from standard time
    Utc,            // coordinated universal time
};

// One <Protocol><GroupInterrogation group="G" interval="S"/>.
struct GroupInterrogation {
    uint8_t group = 0;      // 1..16: QOI 20 + group
    uint32_t interval = 0;  // seconds between them; 0: only when data transfer starts
};

struct FieldSettings {
    // <WindowParameters Apply="1">: the connection runs with the file's K and W
    // (ProtocolConfig::k, w); else with 12 and 8.
    bool applyWindow = false;
    // <Timers Apply="1">: T0 bounds each connection attempt, T1 to T3 replace
    // 15, 10 and 20 s (ProtocolConfig::t0..t3); else no T0 and those three.
    bool applyTimers = false;
    TimeBase timeBase = TimeBase::LocalStandard;
    uint8_t originatorAddress = 0;  // the second cause-of-transmission octet of every ASDU sent
    std::vector<GroupInterrogation> groupInterrogations;
    // <NormalizedScale>32768</NormalizedScale>: a normalized value is raw / 32768.
    bool normalizedScale32768 = false;
    // <InterrogationTimeTags>accept</InterrogationTimeTags>: types 30..40 with
    // causes 20..36 are stored as interrogation answers instead of dropped.
    bool acceptInterrogationTimeTags = false;
};
