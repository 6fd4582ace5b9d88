#include "config/TlsConfigXml.h"

#include <tinyxml2.h>

namespace {

std::string attribute(const tinyxml2::XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return value ? value : "";
}

}  // namespace

void TlsConfigXml::read(const tinyxml2::XMLElement* network, TlsConfig& out) {
    out = TlsConfig{};
    const tinyxml2::XMLElement* tls = network ? network->FirstChildElement("Tls") : nullptr;
    if (tls == nullptr) return;
    out.enabled = true;
    out.caFile = attribute(tls, "CaFile");
    out.certFile = attribute(tls, "CertFile");
    out.keyFile = attribute(tls, "KeyFile");
    out.crlFile = attribute(tls, "CrlFile");
    out.serverName = attribute(tls, "ServerName");
    out.minVersion = attribute(tls, "MinVersion");
}
