#pragma once

#include "config/TlsConfig.h"

class ConfigReporter;
namespace tinyxml2 {
class XMLElement;
}

// Reads the first <Tls> child of a <Network> element.
class TlsConfigXml {
public:
    // Without a <Tls> child `out` is left disabled. Attributes are taken as
    // written; an attribute that is absent reads as empty. Settings the
    // connection will refuse are never a reason to reject the file (the
    // connection logs them on every attempt); a checking sink of `report`
    // hears of them now.
    static void read(const tinyxml2::XMLElement* network, TlsConfig& out, ConfigReporter* report = nullptr);
};
