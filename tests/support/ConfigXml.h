// Builds driver configuration files for tests.
#pragma once

#include <string>
#include <vector>

// Turns plain lists of connections and tags into the text of one configuration document. A tag and
// its connection are tied together only by equal masterId numbers, and configXml writes both as
// given without matching them up. Strings are pasted in unescaped, so callers pass text that is
// already valid inside XML.
struct TestConnection {
    int masterId;
    std::string name;
    std::string ip = "127.0.0.1";
    unsigned port;
    int slaveAddress = 1;
    int giInterval = 60;
    std::string networkExtra = "";  // more elements inside <Network>, e.g. a <Tls .../>
};

struct TestTag {
    std::string name;
    std::string type;  // DI, AI, FI, ...
    int masterId;
    unsigned ioa;
};

// maxMasters is written as given and never compared with connections.size(), so a test can set the
// limit below the number of connections it lists.
inline std::string configXml(const std::vector<TestConnection>& connections, const std::vector<TestTag>& tags,
                             int maxMasters = 1000) {
    std::string x = "<?xml version=\"1.0\"?>\n<Options>\n  <Version>1.0</Version>\n";
    x += "  <GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel><MaxMasters>" +
         std::to_string(maxMasters) + "</MaxMasters></GlobalOptions>\n  <Masters>\n";
    for (const auto& c : connections) {
        x += "    <MasterConnection masterId=\"" + std::to_string(c.masterId) + "\" name=\"" + c.name + "\">\n";
        // networkExtra lands as raw text right after the port, so it must be well-formed elements.
        x += "      <Network><IpAddress>" + c.ip + "</IpAddress><Port>" + std::to_string(c.port) + "</Port>" +
             c.networkExtra + "</Network>\n";
        // The window sizes and timers are the same for every connection; only the slave address
        // and the GI interval vary.
        x += "      <Protocol><SlaveAddress>" + std::to_string(c.slaveAddress) + "</SlaveAddress><GiInterval>" +
             std::to_string(c.giInterval) +
             "</GiInterval><WindowParameters><K>12</K><W>8</W></WindowParameters>"
             "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers></Protocol>\n";
        x += "    </MasterConnection>\n";
    }
    x += "  </Masters>\n  <Tags>\n";
    for (const auto& t : tags) {
        x += "    <Tag Name=\"" + t.name + "\" Type=\"" + t.type + "\" masterId=\"" + std::to_string(t.masterId) +
             "\" IOA=\"" + std::to_string(t.ioa) + "\"/>\n";
    }
    x += "  </Tags>\n</Options>\n";
    return x;
}
