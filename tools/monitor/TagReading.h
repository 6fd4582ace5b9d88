// One tag read through IDDriver::readTag for one snapshot.
#pragma once

#include "IEC104MasterPlugin.h"
#include "MonitoredTag.h"

struct TagReading {
    const MonitoredTag* tag = nullptr;
    bool ok = false;  // readTag returned 0
    ExternTagData data{};
};
