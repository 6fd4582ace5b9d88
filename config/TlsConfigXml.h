#pragma once

#include "config/TlsConfig.h"

namespace tinyxml2 {
class XMLElement;
}

// Reads the first <Tls> child of a <Network> element.
class TlsConfigXml {
public:
    // Without a <Tls> child `out` is left disabled. Attributes are taken as
    // written; an attribute that is absent reads as empty.
    static void read(const tinyxml2::XMLElement* network, TlsConfig& out);
};
