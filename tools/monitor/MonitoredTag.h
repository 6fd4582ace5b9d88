// One tag as the monitor shows it, as the driver's tag directory describes it.
#pragma once

#include <cstddef>
#include <string>

struct MonitoredTag {
    std::size_t index = 0;  // host index passed to IDDriver::readTag
    std::string name;       // Name attribute of the <Tag>
    std::string station;    // name attribute of its <MasterConnection>
    unsigned int ioa = 0;   // information object address
    std::string type;       // Type as the driver understood it ("FI", "DI", ...)
    bool command = false;   // a command tag (written, not monitored)
};
