// One tag as the monitor shows it: where the driver serves it and what the
// configuration file calls it.
#pragma once

#include <cstddef>
#include <string>

struct MonitoredTag {
    std::size_t index = 0;  // host index passed to IDDriver::readTag
    std::string name;       // Name attribute of the <Tag>
    std::string station;    // name attribute of its <MasterConnection>
    unsigned int ioa = 0;   // information object address
};
